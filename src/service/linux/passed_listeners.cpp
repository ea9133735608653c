// Checking the control listeners systemd passed (rules in passed_listeners.hpp).
// Thread safety: see the header.

#include "service/linux/passed_listeners.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace zelvora::service {
namespace {

using platform::LoopbackAddress;

// The text of errno, read at once after the failed call.
std::string os_error_text() {
  return platform::describe_os_error(platform::OsError{static_cast<std::uint32_t>(errno)});
}

// Reads one int option at the SOL_SOCKET level. On failure errno is left as getsockopt set it, and
// check_listener relies on that to tell the reasons apart.
std::optional<int> socket_option(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return std::nullopt;
  return value;
}

// "<address>:<port>" of what the socket is bound to, for the error text.
std::string bound_text(const sockaddr_storage& bound) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (bound.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(bound);
    ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in4.sin_port));
  }
  // Whatever is not AF_INET is read as IPv6; check_listener has let only these two families
  // through. The brackets keep the colons of the address apart from the one before the port.
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(bound);
  ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

// Which loopback address the listening socket `fd` serves at `port`, or why it
// cannot be served.
std::variant<LoopbackAddress, std::string> check_listener(int fd, std::uint16_t port) {
  // Asked first, since it works on a socket of any kind: a failure with ENOTSOCK means the
  // descriptor is something else, such as a file.
  const std::optional<int> type = socket_option(fd, SO_TYPE);
  if (!type) return errno == ENOTSOCK ? "is not a socket" : "cannot be examined: " + os_error_text();
  const std::optional<int> domain = socket_option(fd, SO_DOMAIN);
  const std::optional<int> protocol = socket_option(fd, SO_PROTOCOL);
  // All three are needed: a Unix socket can also be SOCK_STREAM, and a stream socket of an
  // internet family can run another protocol, such as SCTP.
  if (*type != SOCK_STREAM || !domain || (*domain != AF_INET && *domain != AF_INET6) || !protocol ||
      *protocol != IPPROTO_TCP) {
    return "is not a TCP socket";
  }
  const std::optional<int> listening = socket_option(fd, SO_ACCEPTCONN);
  if (!listening || *listening == 0) return "is not listening";

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return "has no address: " + os_error_text();
  }
  if (bound.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(bound);
    if (in4.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(in4.sin_port) == port) return LoopbackAddress::ipv4;
  } else if (bound.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(bound);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr) && ntohs(in6.sin6_port) == port) return LoopbackAddress::ipv6;
  }
  return "listens on " + bound_text(bound) + ", not on " + control::loopback_authority(LoopbackAddress::ipv4, port) +
         " or " + control::loopback_authority(LoopbackAddress::ipv6, port);
}

}  // namespace

// Takes the vector by value and so owns every descriptor in it. On an error return, those already
// moved into result are closed with it and the rest with passed.
std::variant<PassedListeners, std::string> check_passed_listeners(std::vector<PassedDescriptor> passed,
                                                                  std::uint16_t port) {
  PassedListeners result;
  for (PassedDescriptor& descriptor : passed) {
    if (descriptor.name != CONTROL_DESCRIPTOR_NAME) {
      result.others.push_back(std::move(descriptor));
      continue;
    }
    const int fd = static_cast<int>(descriptor.fd.get());
    // Ends in a space because the texts of check_listener start with a verb: descriptor 3
    // ("control") is not listening.
    const std::string which = "descriptor " + std::to_string(fd) + " (\"" + descriptor.name + "\") ";
    auto checked = check_listener(fd, port);
    if (auto* error = std::get_if<std::string>(&checked)) return which + *error;
    const LoopbackAddress address = std::get<LoopbackAddress>(checked);
    for (const control::ControlListener& listener : result.listeners) {
      if (listener.address == address) {
        return which + "is a second listener on " + control::loopback_authority(address, port);
      }
    }
    // The accept loop drains the listener until it would block.
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags, so the present ones are read first and O_NONBLOCK is
    // added to them. The flag belongs to the open socket, not to this descriptor number, so other
    // copies of the descriptor see it too.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      return which + "cannot be made non-blocking: " + os_error_text();
    }
    // Ownership moves only after the last check that can fail; release gives up the descriptor, so
    // it is not closed twice.
    result.listeners.push_back(control::ControlListener{platform::UniqueSocket{descriptor.fd.release()}, address});
  }
  return result;
}

// Finds out by trying: binding a fresh socket to ::1 fails when no interface holds that address.
// The probe never listens and is closed on return.
bool ipv6_loopback_configured() {
  const platform::UniqueHandle probe{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // No socket at all means the system does not offer IPv6, which counts as not configured.
  if (!probe.valid()) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;  // port 0: any, so it never meets the control port
  return ::bind(static_cast<int>(probe.get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace zelvora::service
