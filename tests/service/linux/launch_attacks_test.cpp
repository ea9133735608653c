// Attacks on the launch path, made the way any local user can make them: a
// process of user nobody (uid 65534) asks the service, which runs as root in
// this test, to start a file the user prepared. Each attack must fail, and a
// file the service refuses by where it lies or what it is must never have
// been opened for reading (inotify sees every open but an O_PATH look).
//
// Needs root, to play the service and to become nobody; skips otherwise.

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "control/test_server.hpp"
#include "hub/hub.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace zelvora {
namespace {

constexpr uid_t NOBODY = 65534;

std::string refusal(std::string_view computed, std::string_view accepted) {
  return "The SHA256 hash of the program requesting execution is: " + std::string(computed) +
         ". The helper program only allows execution of applications with the SHA256 hash: " + std::string(accepted) +
         ".";
}

// Becomes user nobody in a forked child; false when that fails.
bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0; }

struct Reply {
  int status = 0;  // 0: no reply
  std::string body;
};

// POST /start {"path": path, "arg": "x"} from a process of user nobody, over
// HTTP/1.1 with Connection: close. The forked child only makes system calls.
Reply start_as_nobody(std::uint16_t port, const std::string& path) {
  const std::string body = "{\"path\": \"" + path + "\", \"arg\": \"x\"}";
  const std::string request =
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    if (!become_nobody()) ::_exit(3);
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval guard{30, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    if (::write(socket, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(5);
    std::array<char, 4096> chunk;
    for (ssize_t got; (got = ::read(socket, chunk.data(), chunk.size())) > 0;) {
      if (::write(out[1], chunk.data(), static_cast<std::size_t>(got)) != got) ::_exit(6);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  std::array<char, 4096> chunk;
  for (ssize_t got; (got = ::read(out[0], chunk.data(), chunk.size())) > 0;)
    reply.append(chunk.data(), static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return {};
  return Reply{std::stoi(reply.substr(9, 3)), reply.substr(head_end + 4)};
}

// Records whether anything opens `path` (IN_OPEN), from now on.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() { ::close(fd_); }
  bool watching() const { return watching_; }
  // Whether an open happened since the watch began.
  bool opened() const {
    std::array<char, 4096> events;
    return ::read(fd_, events.data(), events.size()) > 0;
  }

 private:
  int fd_;
  bool watching_ = false;
};

class LaunchAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to play the service and to become user nobody";
  }

  test::TempDir dir_;  // root's own, 0755: a place where a program may lie
  Hub hub_{test::sha256_of_file(test::helper_child_path())};
};

TEST_F(LaunchAttack, AFifoIsNeverOpenedAndItsBlockedWriterStaysBlocked) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0622), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0622), 0);  // nobody may write to it
  int released[2];
  ASSERT_EQ(::pipe2(released, O_CLOEXEC), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    if (!become_nobody()) ::_exit(3);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // blocks until a reader comes
    ::_exit(fd >= 0 && ::write(released[1], "r", 1) == 1 ? 0 : 4);
  }
  ::close(released[1]);
  // Wait until the writer sits in its open.
  const std::string writer_syscall = "/proc/" + std::to_string(writer) + "/syscall";
  ASSERT_TRUE(
      test::wait_until([&] { return test::read_file(writer_syscall).starts_with(std::to_string(SYS_openat) + " "); }));
  OpenWatch watch(fifo);
  ASSERT_TRUE(watch.watching());

  testing::TestServer server(hub_);
  const Reply reply = start_as_nobody(server.port(), fifo);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, refusal("", test::sha256_of_file(test::helper_child_path())));
  EXPECT_FALSE(watch.opened()) << "the service opened the FIFO";
  EXPECT_TRUE(test::read_file(writer_syscall).starts_with(std::to_string(SYS_openat) + " ")) << "the writer was let go";

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
  char byte = 0;
  EXPECT_EQ(::read(released[0], &byte, 1), 1);
  ::close(reader);
  ::close(released[0]);
  int status = 0;
  ::waitpid(writer, &status, 0);
}

}  // namespace
}  // namespace zelvora
