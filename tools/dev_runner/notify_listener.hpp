#pragma once
// The service manager's end of systemd's notify protocol, for the development
// runner and the tests: a datagram socket that receives status notifications
// together with the sender's process id and the descriptors it passes.
//
// Thread safety: one NotifyListener is used by one thread at a time.

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/handle.hpp"

namespace zelvora {

class NotifyListener {
 public:
  struct Notification {
    std::string message;  // the datagram, e.g. "READY=1"
    pid_t sender = -1;    // the sending process, as the kernel reports it
    // Descriptors sent with it (SCM_RIGHTS, as for FDSTORE=1), close-on-exec.
    std::vector<platform::UniqueHandle> descriptors;
  };

  // Binds a datagram socket to `notify_socket`, written as NOTIFY_SOCKET
  // takes it: an absolute path (the file must not exist) or "@name" for an
  // abstract socket. On failure, a text that says what failed.
  static std::variant<NotifyListener, std::string> bind(const std::string& notify_socket);

  // The value for NOTIFY_SOCKET.
  const std::string& notify_socket() const { return notify_socket_; }
  // The socket, for poll(); owned by this listener.
  int fd() const { return static_cast<int>(socket_.get()); }

  // One pending notification, without waiting; nullopt when none is pending.
  std::optional<Notification> receive();
  // Waits up to `timeout_ms` for one notification; nullopt on timeout.
  std::optional<Notification> wait(int timeout_ms);

 private:
  NotifyListener(platform::UniqueHandle socket, std::string notify_socket)
      : socket_(std::move(socket)), notify_socket_(std::move(notify_socket)) {}

  platform::UniqueHandle socket_;
  std::string notify_socket_;
};

// True when `message` (newline-separated assignments) contains the line "READY=1".
bool reports_ready(const std::string& message);

}  // namespace zelvora
