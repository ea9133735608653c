// A notify socket with SO_PASSCRED, so every datagram carries its sender.
// Thread safety: see notify_listener.hpp.

#include "notify_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sstream>

namespace zelvora {
namespace {

// Reads errno, so it must be called straight after the failing call, before another call can
// change it.
std::string failed(const char* what) {
  return std::string(what) + ": " + platform::describe_os_error(platform::OsError{static_cast<std::uint32_t>(errno)});
}

}  // namespace

std::variant<NotifyListener, std::string> NotifyListener::bind(const std::string& notify_socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = !notify_socket.empty() && notify_socket.front() == '@';
  // Two characters at least, so a lone "/" or "@" is refused; staying below the size of sun_path
  // leaves room for the terminating NUL of a path.
  if (notify_socket.size() < 2 || notify_socket.size() >= sizeof address.sun_path ||
      (!abstract && notify_socket.front() != '/')) {
    return "not a usable notify socket address: " + notify_socket;
  }
  std::memcpy(address.sun_path, notify_socket.data(), notify_socket.size());
  // Linux marks an abstract name by a leading NUL byte, which the "@" stands for in text.
  if (abstract) address.sun_path[0] = '\0';
  // A path counts its NUL, an abstract name must not, since each byte within the length belongs to
  // the name. With sun_path at offset 2, "/run/n" gives 2 + 6 + 1 = 9 and "@abc" gives 2 + 4 = 6.
  const std::size_t length = offsetof(sockaddr_un, sun_path) + notify_socket.size() + (abstract ? 0 : 1);

  // Non-blocking, so that a caller can call receive until it returns nothing without getting stuck
  // on an empty queue.
  platform::UniqueHandle socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return failed("socket");
  const int fd = static_cast<int>(socket.get());
  // Credentials on from the start, so no datagram arrives without its sender.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return failed("setsockopt(SO_PASSCRED)");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(length)) != 0) {
    return failed("bind");
  }
  return NotifyListener(std::move(socket), notify_socket);
}

std::optional<NotifyListener::Notification> NotifyListener::receive() {
  char data[4096];
  // Room for the credentials and a few descriptors; more are closed by the kernel.
  constexpr std::size_t MAX_DESCRIPTORS = 8;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)];
  iovec vector{data, sizeof data};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;

  ssize_t got = 0;
  do {
    // Descriptors that arrive are close-on-exec from the start, so a program started meanwhile
    // does not inherit them.
    got = ::recvmsg(fd(), &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  // An empty queue and a real error look the same to the caller; an empty datagram (0 bytes) still
  // counts as a notification.
  if (got < 0) return std::nullopt;

  // The sender stays -1, which matches no process id, unless credentials are found below.
  Notification notification{std::string(data, static_cast<std::size_t>(got)), -1, {}};
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      notification.sender = credentials.pid;
    }
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      // cmsg_len includes the header: with a 16-byte header, two descriptors give (24 - 16) / 4 =
      // 2.
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        notification.descriptors.emplace_back(fd);
      }
    }
  }
  return notification;
}

std::optional<NotifyListener::Notification> NotifyListener::wait(int timeout_ms) {
  pollfd entry{fd(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  // 0 is a timeout, a negative value a failed poll; both yield nothing.
  if (ready <= 0) return std::nullopt;
  return receive();
}

bool reports_ready(const std::string& message) {
  std::istringstream lines(message);
  for (std::string line; std::getline(lines, line);) {
    // The whole line must match: "READY=1\nSTATUS=up" counts, "READY=10" does not.
    if (line == "READY=1") return true;
  }
  return false;
}

}  // namespace zelvora
