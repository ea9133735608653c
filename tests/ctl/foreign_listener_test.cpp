// zelvoractl believes only the service: a port held by a listener of
// another account is named (account and process) and nothing is sent to
// it, with exit code 3; check then judges nothing. Needs root, to play the
// other account; skips otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>
#include <vector>
#include <string>

#include "ctl/commands.hpp"
#include "ctl/local_system.hpp"
#include "ctl/refused_commands.hpp"
#include "platform/linux/socket_diag.hpp"
#include "support/client_as.hpp"

namespace zelvora::ctl {
namespace {

// A loopback listener held by a forked process of `uid` until the object dies.
class ListenerAs {
 public:
  explicit ListenerAs(uid_t uid) {
    int report[2];
    int release[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      std::uint16_t port = 0;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      // The socket is made once the account is dropped: its owner is whoever creates it.
      const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
      const int fd = dropped ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
      }
      [[maybe_unused]] const ssize_t sent = ::write(report[1], &port, sizeof port);
      char ignored = 0;
      [[maybe_unused]] const ssize_t got = ::read(release[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    if (::read(report[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(report[0]);
  }
  ~ListenerAs() {
    ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ListenerAs(const ListenerAs&) = delete;
  ListenerAs& operator=(const ListenerAs&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ForeignListener, IsNamedAndRefusedWithExitCodeThree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to play a listener of another account";
  ListenerAs impostor(test::NOBODY_UID);
  ASSERT_NE(impostor.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(impostor.port());
  const std::string holder = "uid 65534 (nobody), PID " + std::to_string(impostor.pid());
  const std::string refusal = "the port " + address + " is held by " + holder + ", not by the service";
  const auto listed = platform::list_tcp_listeners(AF_INET);
  ASSERT_TRUE(std::holds_alternative<std::vector<platform::TcpSocketRecord>>(listed)) << std::get<std::string>(listed);
  const auto& listeners = std::get<std::vector<platform::TcpSocketRecord>>(listed);
  EXPECT_TRUE(std::any_of(listeners.begin(), listeners.end(), [&](const platform::TcpSocketRecord& listener) {
    return listener.id.local_port == impostor.port() && listener.uid == test::NOBODY_UID;
  })) << "socket diagnostics do not show the impostor's listener";
  expect_every_command_refused(address, refusal, "/bin/true");
}

TEST(ForeignListener, RootsListenerIsTheServicesAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to play the service's account";
  ListenerAs root(0);
  ASSERT_NE(root.port(), 0);
  const auto address = parse_service_address("127.0.0.1:" + std::to_string(root.port()));
  ASSERT_TRUE(address);
  EXPECT_EQ(foreign_listener(*address), std::nullopt);
  EXPECT_EQ(service_account(*address), "0") << "the unit's account, never the listener's";
}

}  // namespace
}  // namespace zelvora::ctl
