#pragma once
// The rules by which a socket diagnostics answer names a connection's
// caller, apart from the query so that every rule can be tried on its own.
// Thread safety: a pure function.

#include <string>
#include <variant>

#include "platform/caller.hpp"
#include "platform/linux/socket_diag.hpp"

namespace zelvora::platform {

// The caller that `answer` names for the client socket `asked`, given
// whether our end was still connected after the answer came. Fails closed:
// the answer counts only when it is not a failure, is about exactly the
// address pair asked for (the kernel may answer with a listener), names a
// socket a process still holds (inode not 0) in ESTABLISHED, FIN_WAIT1 or
// FIN_WAIT2, and our end is still connected (otherwise the client may have
// gone and another socket taken its address pair). Anything else gives an
// unknown caller with the reason.
Caller judge_caller_answer(const TcpSocketId& asked, const std::variant<TcpSocketRecord, std::string>& answer,
                           bool still_connected);

// The caller of the connected `socket` whose own address pair `ours` was
// read before (or known from its accept), asked on `channel`: the lookup
// and the rules above. Between learning the pair and the lookup the client
// may leave and its pair be taken, which the last rule catches.
Caller identify_caller_of(int socket, const TcpSocketId& ours, SocketDiagChannel& channel);

}  // namespace zelvora::platform
