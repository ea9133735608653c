// Parsing NOTIFY_SOCKET and delivering the READY=1 datagram to a path socket
// and to an abstract one.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "service/linux/notify_socket.hpp"

namespace zelvora::service {
namespace {

using namespace std::string_literals;

// Each row pairs a raw value with the sun_path bytes it must turn into, or nullopt where the value
// must be refused: empty, a bare @, a relative path, another address family, one byte too long, or
// a NUL inside.
TEST(NotifyAddress, ParsesPathsAndAbstractNames) {
  struct Case {
    std::string value;
    std::optional<std::string> name;
  };
  // Both values fill the 108 bytes of sun_path on Linux exactly. A path needs a terminator, so 107
  // + 1. In an abstract name the @ becomes the leading NUL and nothing terminates it, so 1 + 107.
  // The rows that append one more byte must be refused.
  const std::string longest_path = "/" + std::string(106, 'p');      // 107 bytes and its NUL
  const std::string longest_abstract = "@" + std::string(107, 'a');  // the whole sun_path
  // The s suffix keeps the NUL bytes: without it "\0zelvora/notify" would end at its first byte
  // and become an empty string.
  const Case cases[] = {
      {"/run/systemd/notify", "/run/systemd/notify"s},
      {"@zelvora/notify", "\0zelvora/notify"s},
      {longest_path, longest_path},
      {longest_abstract, "\0"s + std::string(107, 'a')},
      {"", std::nullopt},
      {"@", std::nullopt},
      {"relative/notify", std::nullopt},
      {"vsock:2:1234", std::nullopt},
      {longest_path + "p", std::nullopt},
      {longest_abstract + "a", std::nullopt},
      {"/run/with\0nul"s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("NOTIFY_SOCKET=" + c.value);
    auto parsed = parse_notify_address(c.value);
    // This has to be an assertion that ends the test, because the comparison below dereferences
    // c.name whenever parsing succeeded.
    ASSERT_EQ(parsed.has_value(), c.name.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->name, *c.name);
    }
  }
}

// A datagram socket bound to `name` (sun_path bytes; a leading NUL makes it abstract).
class Receiver {
 public:
  explicit Receiver(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // In an abstract address each counted byte belongs to the name, so passing sizeof address
    // would bind a different name, padded with zeros. A path counts its terminator as well: "/a"
    // gives 2 + 2 + 1 = 5.
    const std::size_t length = offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '\0' ? 0 : 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(length)) == 0;
  }
  ~Receiver() { ::close(fd_); }
  bool bound() const { return bound_; }

  std::string receive() {
    char buffer[256];
    // A Unix datagram is already queued here once the sender's call has returned, so there is
    // nothing to wait for, and a missing one gives an error text instead of a hang.
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got < 0 ? "<nothing: " + std::string(std::strerror(errno)) + ">"
                   : std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(SendNotification, DeliversOneDatagramToPathAndAbstractSockets) {
  const auto directory = std::filesystem::temp_directory_path() / ("zelvora-notify-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::string path = (directory / "notify").string();
  const std::string abstract = "@zelvora-notify-test-" + std::to_string(::getpid());

  for (const std::string& value : {path, abstract}) {
    SCOPED_TRACE(value);
    auto address = parse_notify_address(value);
    ASSERT_TRUE(address);
    // The receiver must be bound before the send, since a datagram to an unbound name fails rather
    // than waits.
    Receiver receiver(address->name);
    ASSERT_TRUE(receiver.bound()) << std::strerror(errno);
    EXPECT_EQ(send_notification(*address, "READY=1"), std::nullopt);
    EXPECT_EQ(receiver.receive(), "READY=1");
  }
  // Closing a socket bound to a path leaves its file behind, so the folder is removed with it.
  std::filesystem::remove_all(directory);
}

TEST(SendNotification, ReportsTheFailedCallWhenNobodyListens) {
  // An abstract name nobody has bound gives ECONNREFUSED; a path without a file would give ENOENT
  // instead.
  auto address = parse_notify_address("@zelvora-nobody-listens-" + std::to_string(::getpid()));
  ASSERT_TRUE(address);
  auto error = send_notification(*address, "READY=1");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->call, "sendto");
  EXPECT_EQ(error->error.code, static_cast<std::uint32_t>(ECONNREFUSED));
}

}  // namespace
}  // namespace zelvora::service
