// Direct datagrams to systemd's notify socket.
// Thread safety: no shared state.

#include "service/linux/notify_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/handle.hpp"

namespace zelvora::service {
namespace {

constexpr std::size_t SUN_PATH_SIZE = sizeof(sockaddr_un::sun_path);

platform::OsError last_os_error() { return platform::OsError{static_cast<std::uint32_t>(errno)}; }

}  // namespace

std::optional<NotifyAddress> parse_notify_address(std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (value.front() == '@') {
    // Abstract names are not NUL-terminated: the whole sun_path may be used.
    if (value.size() < 2 || value.size() > SUN_PATH_SIZE) return std::nullopt;
    NotifyAddress address{std::string(value)};
    address.name.front() = '\0';
    return address;
  }
  // A path needs room for its terminating NUL and may not contain one.
  if (value.front() != '/' || value.size() >= SUN_PATH_SIZE || value.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return NotifyAddress{std::string(value)};
}

std::optional<ServiceControlError> send_notification(const NotifyAddress& address, std::string_view message) {
  if (address.name.empty() || address.name.size() > SUN_PATH_SIZE) {
    return ServiceControlError{"sendto", platform::OsError{EINVAL}};
  }
  platform::UniqueHandle socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return ServiceControlError{"socket", last_os_error()};

  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::memcpy(target.sun_path, address.name.data(), address.name.size());
  // Abstract names count exactly their bytes; paths end at their NUL.
  const std::size_t length =
      offsetof(sockaddr_un, sun_path) + address.name.size() + (address.name.front() == '\0' ? 0 : 1);

  ssize_t sent = 0;
  do {
    sent = ::sendto(static_cast<int>(socket.get()), message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&target), static_cast<socklen_t>(length));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return ServiceControlError{"sendto", last_os_error()};
  return std::nullopt;
}

}  // namespace zelvora::service
