#pragma once
// Sockets: the control API's loopback TCP listener and the connections it
// accepts.
//
// Sockets are kept apart from UniqueHandle because Windows closes them with
// closesocket, not CloseHandle. A socket handed to the I/O runtime (Asio) is
// released from its UniqueSocket first; the runtime then owns and closes it.
// Thread safety: every function may be called from any thread at any time.

#include <array>
#include <cstdint>
#include <variant>

#include "platform/handle.hpp"

namespace zelvora::platform {

// A Linux socket descriptor or a Winsock SOCKET, widened like NativeHandle.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket INVALID_NATIVE_SOCKET = -1;

// Closes a socket of this backend's kind (close / closesocket); errors ignored.
void close_native_socket(NativeSocket socket) noexcept;

// Sole owner of one socket.
using UniqueSocket = UniqueOsObject<close_native_socket>;

// The loopback addresses the control API listens on.
enum class LoopbackAddress {
  ipv4,  // 127.0.0.1
  ipv6,  // ::1
};

// Opens a TCP listener on `address`:`port` (0: any free port), that address
// alone (the IPv6 one is IPV6_V6ONLY): created not inheritable by child
// processes (SOCK_CLOEXEC; on Windows
// WSASocketW with WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT, and when
// that fails with WSAEPROTOTYPE or WSAEINVAL, WSA_FLAG_OVERLAPPED alone
// followed by SetHandleInformation clearing HANDLE_FLAG_INHERIT), bound,
// listening with `backlog`, non-blocking. Windows sets SO_EXCLUSIVEADDRUSE,
// so no other socket of any account can bind the address while it listens,
// and no address-reuse option (its SO_REUSEADDR would let another socket
// take the port). Linux
// sets SO_REUSEADDR, which there only allows binding while old connections
// of the port sit in TIME_WAIT (a restart right after serving), never a
// second listener.
// Windows: WSAStartup(2.2) is done once per process before the first socket;
// its failure ends the process. On failure the socket is closed and the error
// of the failing call is returned.
std::variant<UniqueSocket, OsError> open_loopback_listener(LoopbackAddress address, std::uint16_t port, int backlog);

// Whether this system lets several event loops of one process accept on one
// listener, each through a handle of its own (share_listener): true on Linux;
// false on Windows, which has no such handle for use within the process that
// owns the socket (WSADuplicateSocket is for handing sockets to other
// processes, and DuplicateHandle is not meant for sockets), so one loop
// accepts and hands the connections to the others.
bool listener_can_be_shared() noexcept;

// Another handle of `listener`, close-on-exec, for another event loop to
// accept on: both take from the one queue of pending connections, and the
// port stays bound while any handle is open. Only where
// listener_can_be_shared() (elsewhere an error). The caller owns the handle.
std::variant<UniqueSocket, OsError> share_listener(NativeSocket listener);

// Sets TCP_NODELAY (small writes go out at once) on `listener` and says
// whether the connections it accepts take it from there: true on Linux when
// the call succeeded; false on Windows, where each accepted connection is
// set on its own.
bool give_connections_no_delay(NativeSocket listener) noexcept;

// Whether `error`, from open_loopback_listener, says that the address does
// not exist on this machine (IPv6 switched off or not built in), as opposed
// to a port in use or any other failure.
bool is_address_unavailable(OsError error) noexcept;

// One end of a TCP connection over IPv4 or IPv6: the address in network
// byte order (IPv4: its first 4 bytes), the port in host order.
struct TcpEndpoint {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

// What one non-blocking accept on a listener gave.
enum class AcceptOutcome {
  accepted,            // `connection` holds the new socket
  would_block,         // nothing pending: wait for readiness again
  connection_dropped,  // the pending connection failed (reset, aborted, refused): accept again at once
  no_descriptors,      // the process or the system has no descriptor (socket) left: `error` says which
  failed,              // anything else (out of memory, ...): `error` says what
};
struct AcceptResult {
  AcceptOutcome outcome = AcceptOutcome::would_block;
  UniqueSocket connection;
  TcpEndpoint peer;  // of an accepted connection: the client's end, as accept gave it
  OsError error;
};

// Accepts one pending connection on a non-blocking listener, after the I/O
// runtime reported it readable. The new socket is not inheritable by child
// processes and is non-blocking (accept4 with SOCK_CLOEXEC | SOCK_NONBLOCK;
// on Windows accept, then SetHandleInformation and ioctlsocket FIONBIO).
// Interrupted calls are retried inside.
AcceptResult accept_connection(NativeSocket listener) noexcept;

// Raises this process's soft limit on open files (descriptors) to its hard
// limit so that thousands of connections can be held. Best effort: failures
// are ignored. No-op where no such limit exists (Windows). Linux: the limit
// before the first raise is remembered, and launched programs get it back.
void raise_open_file_limit() noexcept;

}  // namespace zelvora::platform
