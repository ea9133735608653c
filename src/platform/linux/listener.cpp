// The control listeners on Linux: close-on-exec, non-blocking loopback
// listeners (127.0.0.1, ::1) and accept4 for their connections.
// Thread safety: every function may be called from any thread.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/open_file_limit.hpp"
#include "platform/linux/socket_diag.hpp"
#include "platform/socket.hpp"

namespace zelvora::platform {

void close_native_socket(NativeSocket socket) noexcept { ::close(static_cast<int>(socket)); }

std::variant<UniqueSocket, OsError> open_loopback_listener(LoopbackAddress address, std::uint16_t port, int backlog) {
  const bool ipv6 = address == LoopbackAddress::ipv6;
  UniqueSocket listener{::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!listener.valid()) return OsError{static_cast<std::uint32_t>(errno)};
  const int fd = static_cast<int>(listener.get());
  const int on = 1;
  // Linux refuses to bind a port that closed connections still hold in
  // TIME_WAIT, so a restarted service could not listen for a minute.
  // SO_REUSEADDR lifts only that: it never lets a second socket listen on a
  // port that is in use (unlike the Windows option of the same name).
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return OsError{static_cast<std::uint32_t>(errno)};
  }

  int bound = 0;
  if (ipv6) {
    // ::1 alone; IPv4 is the other listener's.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      return OsError{static_cast<std::uint32_t>(errno)};
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  } else {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&in4), sizeof in4);
  }
  if (bound != 0 || ::listen(fd, backlog) != 0) return OsError{static_cast<std::uint32_t>(errno)};
  return listener;
}

bool listener_can_be_shared() noexcept { return true; }

std::variant<UniqueSocket, OsError> share_listener(NativeSocket listener) {
  UniqueSocket shared{::fcntl(static_cast<int>(listener), F_DUPFD_CLOEXEC, 0)};
  if (!shared.valid()) return OsError{static_cast<std::uint32_t>(errno)};
  return shared;
}

bool give_connections_no_delay(NativeSocket listener) noexcept {
  // An accepted socket starts as a copy of its listener, this option too.
  const int on = 1;
  return ::setsockopt(static_cast<int>(listener), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool is_address_unavailable(OsError error) noexcept {
  // No IPv6 in the kernel (EAFNOSUPPORT), or switched off on the loopback
  // interface so ::1 is not one of its addresses (EADDRNOTAVAIL).
  return error.code == EAFNOSUPPORT || error.code == EADDRNOTAVAIL;
}

AcceptResult accept_connection(NativeSocket listener) noexcept {
  AcceptResult result;
  for (;;) {
    // The client's address comes with the call, so nothing asks for it later.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      result.outcome = AcceptOutcome::accepted;
      result.connection.reset(fd);
      result.peer = tcp_endpoint_of(peer);
      return result;
    }
    const int code = errno;
    switch (code) {
      case EINTR: continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        result.outcome = AcceptOutcome::would_block;
        return result;
      // The pending connection failed; Linux also passes on network errors
      // of the pending connection, which are to be treated the same way.
      case ECONNABORTED:
      case ECONNRESET:
      case ECONNREFUSED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case ENETUNREACH:
        result.outcome = AcceptOutcome::connection_dropped;
        result.error = OsError{static_cast<std::uint32_t>(code)};
        return result;
      case EMFILE:
      case ENFILE:
        result.outcome = AcceptOutcome::no_descriptors;
        result.error = OsError{static_cast<std::uint32_t>(code)};
        return result;
      default:
        result.outcome = AcceptOutcome::failed;
        result.error = OsError{static_cast<std::uint32_t>(code)};
        return result;
    }
  }
}

void raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Launched programs get the limit this process was given back.
  posix::remember_startup_open_file_limit({limit.rlim_cur, limit.rlim_max});
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace zelvora::platform
