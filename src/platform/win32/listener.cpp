// The control listeners on Windows: overlapped, uninheritable, non-blocking
// loopback sockets (127.0.0.1, ::1), and accept for their connections.
// Thread safety: every function may be called from any thread.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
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

// The endpoint in an address accept filled in.
TcpEndpoint endpoint_of(const sockaddr_storage& address) noexcept {
  TcpEndpoint endpoint;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    endpoint.ipv6 = true;
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(endpoint.address.data(), &v4.sin_addr, 4);
    endpoint.port = ntohs(v4.sin_port);
  }
  return endpoint;
}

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

std::variant<UniqueSocket, OsError> open_loopback_listener(LoopbackAddress address, std::uint16_t port, int backlog) {
  start_winsock();
  const int family = address == LoopbackAddress::ipv6 ? AF_INET6 : AF_INET;
  UniqueSocket listener{static_cast<NativeSocket>(
      ::WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT))};
  if (!listener.valid()) {
    const OsError error = last_socket_error();
    // Windows before 7 SP1 does not know WSA_FLAG_NO_HANDLE_INHERIT.
    if (error.code != WSAEPROTOTYPE && error.code != WSAEINVAL) return error;
    listener.reset(static_cast<NativeSocket>(::WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED)));
    if (!listener.valid()) return last_socket_error();
    if (!::SetHandleInformation(socket_handle(to_socket(listener.get())), HANDLE_FLAG_INHERIT, 0)) {
      return OsError{::GetLastError()};
    }
  }

  const SOCKET socket = to_socket(listener.get());
  // No other socket, of any account, may bind this address while it listens
  // (without it, a socket with SO_REUSEADDR could take over the port).
  const BOOL exclusive = TRUE;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0) {
    return last_socket_error();
  }
  int bound = 0;
  if (family == AF_INET6) {
    // ::1 alone (the Windows default, made sure of); IPv4 is the other listener's.
    const DWORD v6_only = 1;
    if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only), sizeof v6_only) != 0) {
      return last_socket_error();
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = ::htons(port);
    in6.sin6_addr.s6_addr[15] = 1;  // ::1
    bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  } else {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = ::htons(port);
    in4.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&in4), sizeof in4);
  }
  u_long non_blocking = 1;
  if (bound != 0 || ::listen(socket, backlog) != 0 || ::ioctlsocket(socket, SET_NON_BLOCKING, &non_blocking) != 0) {
    return last_socket_error();
  }
  return listener;
}

// Winsock gives a second handle of a socket only to another process
// (WSADuplicateSocket); DuplicateHandle is not meant for sockets.
bool listener_can_be_shared() noexcept { return false; }

std::variant<UniqueSocket, OsError> share_listener(NativeSocket) { return OsError{WSAEOPNOTSUPP}; }

// Winsock does not promise that an accepted socket takes TCP_NODELAY from
// its listener.
bool give_connections_no_delay(NativeSocket) noexcept { return false; }

bool is_address_unavailable(OsError error) noexcept {
  // No IPv6 stack (WSAEAFNOSUPPORT), or ::1 not an address of this machine
  // (WSAEADDRNOTAVAIL).
  return error.code == WSAEAFNOSUPPORT || error.code == WSAEADDRNOTAVAIL;
}

AcceptResult accept_connection(NativeSocket listener) noexcept {
  AcceptResult result;
  for (;;) {
    // The client's address comes with the call, so nothing asks for it later.
    sockaddr_storage peer{};
    int peer_length = sizeof peer;
    const SOCKET connection = ::accept(to_socket(listener), reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (connection != INVALID_SOCKET) {
      result.outcome = AcceptOutcome::accepted;
      result.connection.reset(static_cast<NativeSocket>(connection));
      result.peer = endpoint_of(peer);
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
