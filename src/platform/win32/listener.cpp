// The control listener on Windows: an overlapped, uninheritable, non-blocking
// IPv4 loopback socket, and accept for its connections.
// Thread safety: every function may be called from any thread.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace zelvora::platform {
namespace {

// FIONBIO is an unsigned value that ioctlsocket takes as a long.
const long SET_NON_BLOCKING = static_cast<long>(FIONBIO);

SOCKET to_socket(NativeSocket socket) noexcept { return static_cast<SOCKET>(socket); }
HANDLE socket_handle(SOCKET socket) noexcept { return reinterpret_cast<HANDLE>(socket); }
OsError last_socket_error() noexcept { return OsError{static_cast<std::uint32_t>(::WSAGetLastError())}; }

// Winsock counts its users: starting it for every listener needs no state of
// our own and is never undone, so sockets stay usable for the process's life.
void start_winsock() {
  WSADATA data{};
  const int error = ::WSAStartup(MAKEWORD(2, 2), &data);
  if (error != 0) {
    end_process_on_internal_failure("WSAStartup failed: " +
                                    describe_os_error(OsError{static_cast<std::uint32_t>(error)}));
  }
}

}  // namespace

void close_native_socket(NativeSocket socket) noexcept { ::closesocket(to_socket(socket)); }

std::variant<UniqueSocket, OsError> open_loopback_listener(std::uint16_t port, int backlog) {
  start_winsock();
  UniqueSocket listener{static_cast<NativeSocket>(
      ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT))};
  if (!listener.valid()) {
    const OsError error = last_socket_error();
    // Windows before 7 SP1 does not know WSA_FLAG_NO_HANDLE_INHERIT.
    if (error.code != WSAEPROTOTYPE && error.code != WSAEINVAL) return error;
    listener.reset(static_cast<NativeSocket>(::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED)));
    if (!listener.valid()) return last_socket_error();
    if (!::SetHandleInformation(socket_handle(to_socket(listener.get())), HANDLE_FLAG_INHERIT, 0)) {
      return OsError{::GetLastError()};
    }
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  const SOCKET socket = to_socket(listener.get());
  // No other socket, of any account, may bind this address while it listens
  // (without it, a socket with SO_REUSEADDR could take over the port).
  const BOOL exclusive = TRUE;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0) {
    return last_socket_error();
  }
  u_long non_blocking = 1;
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket, backlog) != 0 || ::ioctlsocket(socket, SET_NON_BLOCKING, &non_blocking) != 0) {
    return last_socket_error();
  }
  return listener;
}

AcceptResult accept_connection(NativeSocket listener) noexcept {
  AcceptResult result;
  for (;;) {
    const SOCKET connection = ::accept(to_socket(listener), nullptr, nullptr);
    if (connection != INVALID_SOCKET) {
      result.outcome = AcceptOutcome::accepted;
      result.connection.reset(static_cast<NativeSocket>(connection));
      // Children are launched with an explicit handle list, so this is a
      // second line of defence; a failure here leaks nothing by itself.
      ::SetHandleInformation(socket_handle(connection), HANDLE_FLAG_INHERIT, 0);
      u_long non_blocking = 1;
      ::ioctlsocket(connection, SET_NON_BLOCKING, &non_blocking);
      return result;
    }
    const OsError error = last_socket_error();
    switch (error.code) {
      case WSAEINTR: continue;
      case WSAEWOULDBLOCK: result.outcome = AcceptOutcome::would_block; return result;
      case WSAECONNABORTED:
      case WSAECONNRESET:
      case WSAECONNREFUSED:
        result.outcome = AcceptOutcome::connection_dropped;
        result.error = error;
        return result;
      case WSAEMFILE:
        result.outcome = AcceptOutcome::no_descriptors;
        result.error = error;
        return result;
      default:
        result.outcome = AcceptOutcome::failed;
        result.error = error;
        return result;
    }
  }
}

void raise_open_file_limit() noexcept {
  // Windows has no per-process limit on open sockets to raise.
}

}  // namespace zelvora::platform
