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

// The limit for both parsing and sending: 108 bytes on Linux, so a path may have at most 107 and
// its NUL.
constexpr std::size_t SUN_PATH_SIZE = sizeof(sockaddr_un::sun_path);

// Must be called directly after the failing call, before another one can change errno.
platform::OsError last_os_error() { return platform::OsError{static_cast<std::uint32_t>(errno)}; }

}  // namespace

std::optional<NotifyAddress> parse_notify_address(std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (value.front() == '@') {
    // Abstract names are not NUL-terminated: the whole sun_path may be used.
    if (value.size() < 2 || value.size() > SUN_PATH_SIZE) return std::nullopt;
    // The "@" is replaced in place, so the length stays right: "@abc" becomes a NUL and "abc",
    // four bytes.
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
  return send_notification_with_descriptor(address, message, platform::INVALID_NATIVE_HANDLE);
}

std::optional<ServiceControlError> send_notification_with_descriptor(const NotifyAddress& address,
                                                                     std::string_view message,
                                                                     platform::NativeHandle descriptor) {
  // A NotifyAddress can be filled in without parse_notify_address, so its size is tested here too:
  // the memcpy below must fit sun_path, and front() needs at least one byte.
  if (address.name.empty() || address.name.size() > SUN_PATH_SIZE) {
    return ServiceControlError{"sendto", platform::OsError{EINVAL}};
  }
  platform::UniqueHandle socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return ServiceControlError{"socket", last_os_error()};

  // Zeroed, so a path shorter than sun_path already has its NUL after the copy.
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  // On Linux sun_path starts at offset 2, so "/run/n" makes the address length 2 + 6 + 1 = 9, and
  // the abstract name from "@abc" makes it 2 + 4 = 6.
  std::memcpy(target.sun_path, address.name.data(), address.name.size());
  // Abstract names count exactly their bytes; paths end at their NUL.
  const std::size_t length =
      offsetof(sockaddr_un, sun_path) + address.name.size() + (address.name.front() == '\0' ? 0 : 1);

  ssize_t sent = 0;
  if (descriptor == platform::INVALID_NATIVE_HANDLE) {
    // Repeated only when a signal interrupted the call before anything was sent.
    do {
      sent = ::sendto(static_cast<int>(socket.get()), message.data(), message.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&target), static_cast<socklen_t>(length));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return ServiceControlError{"sendto", last_os_error()};
    return std::nullopt;
  }
  iovec data{const_cast<char*>(message.data()), message.size()};
  msghdr header{};
  header.msg_name = &target;
  header.msg_namelen = static_cast<socklen_t>(length);
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  // CMSG_SPACE includes the padding after the descriptor; cmsg_len below uses CMSG_LEN, which
  // leaves it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  // Needs msg_control and msg_controllen set first: CMSG_FIRSTHDR returns null when the length is
  // too short for a header.
  cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = static_cast<int>(descriptor);
  // Copied as bytes because CMSG_DATA may not be aligned for an int.
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  do {
    sent = ::sendmsg(static_cast<int>(socket.get()), &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return ServiceControlError{"sendmsg", last_os_error()};
  return std::nullopt;
}

}  // namespace zelvora::service
