// The fail-closed rules for a socket diagnostics answer (see caller_rules.hpp).
// Thread safety: pure.

#include "platform/linux/caller_rules.hpp"

#include <netinet/tcp.h>

namespace zelvora::platform {

Caller judge_caller_answer(const TcpSocketId& asked, const std::variant<TcpSocketRecord, std::string>& answer,
                           bool still_connected) {
  // Tested first because std::get below throws when the answer holds the failure text instead of a
  // record.
  if (const auto* failure = std::get_if<std::string>(&answer)) return Caller::unknown(*failure);
  const auto& record = std::get<TcpSocketRecord>(answer);
  // Comes before the other checks because inode, state and uid would otherwise describe some other
  // socket.
  if (!(record.id == asked)) return Caller::unknown("the system answered about another socket");
  if (record.inode == 0) return Caller::unknown("the client's socket is no longer held by any process");
  // A client in FIN_WAIT1 passes here, but once its FIN has moved our end to CLOSE_WAIT,
  // still_connected is false and the next check refuses it.
  if (record.state != TCP_ESTABLISHED && record.state != TCP_FIN_WAIT1 && record.state != TCP_FIN_WAIT2) {
    return Caller::unknown("the client's socket is no longer connected");
  }
  if (!still_connected) return Caller::unknown("the client closed the connection before it was identified");
  Caller caller;
  // Set only after every check, since uid 0 means root to is_system_account.
  caller.known = true;
  caller.uid = record.uid;
  return caller;
}

}  // namespace zelvora::platform
