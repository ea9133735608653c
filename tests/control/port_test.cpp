// The server on its fixed port, 127.0.0.1:47890. CTest runs this program in
// a private network namespace (in_private_network), so the port is free and
// nothing else on the machine is disturbed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http_client.hpp"
#include "platform/socket.hpp"
#include "hub/accepted_digest.hpp"
#include "control/control_server.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace zelvora::testing {
namespace {

// Whether a TCP connection to `address` (IPv4 or IPv6 text) on the control
// port is accepted.
bool connects(const char* address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr) == 1) {
    family = AF_INET6;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(control::CONTROL_PORT);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(control::CONTROL_PORT);
    inet_pton(AF_INET, address, &in4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

TEST(ControlPortDeathTest, TakenPortEndsTheProcessWithItsMessage) {
  const test::TakenPort blocker(control::CONTROL_PORT);
  ASSERT_TRUE(blocker.taken());
  EXPECT_EXIT(
      {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, control::run_control_server(), boost::asio::detached);
        io.run();
      },
      ::testing::ExitedWithCode(1),
      "^error binding to 127\\.0\\.0\\.1:47890: error creating server listener: Address already in use \\(os error "
      "98\\)\n$");
}

TEST(ControlPort, ServesOnlyOnTheIpv4LoopbackAddress) {
  EXPECT_FALSE(connects("127.0.0.1")) << "something already listens in this namespace";
  boost::asio::io_context io;
  boost::asio::co_spawn(io, control::run_control_server(), boost::asio::detached);
  std::thread runner([&io] { io.run(); });
  EXPECT_TRUE(test::wait_until([] { return connects("127.0.0.1"); })) << "the listener never came";
  const Response response = send_request(control::CONTROL_PORT, Protocol::http1, {"GET", "/ping", {}, {}});
  EXPECT_EQ(response.body, std::string(accepted_digest));
  EXPECT_EQ(send_request(control::CONTROL_PORT, Protocol::http2, {"GET", "/ping", {}, {}}).body,
            std::string(accepted_digest));
  EXPECT_FALSE(connects("::1"));
  EXPECT_FALSE(connects("127.0.0.2")) << "bound to 127.0.0.1 only, not to the whole loopback network";
  io.stop();
  runner.join();
}

TEST(LoopbackListener, IsNotInheritableAndDoesNotBlock) {
  auto opened = platform::open_loopback_listener(0, 128);
  ASSERT_TRUE(std::holds_alternative<platform::UniqueSocket>(opened));
  const auto& listener = std::get<platform::UniqueSocket>(opened);
  const int fd = static_cast<int>(listener.get());
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);

  // Nothing pending yet; then one accepted connection, also not inheritable.
  EXPECT_EQ(platform::accept_connection(listener.get()).outcome, platform::AcceptOutcome::would_block);
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  platform::AcceptResult accepted = platform::accept_connection(listener.get());
  ASSERT_EQ(accepted.outcome, platform::AcceptOutcome::accepted);
  EXPECT_TRUE(::fcntl(static_cast<int>(accepted.connection.get()), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(static_cast<int>(accepted.connection.get()), F_GETFL) & O_NONBLOCK);
  ::close(client);
}

// A restart right after serving: the old server closed its connections
// (leaving them in TIME_WAIT) and the new one binds the same port. Another
// listener on the port still refuses the bind.
TEST(LoopbackListener, RebindsAfterClosedConnectionsButNotBesideAListener) {
  auto first = platform::open_loopback_listener(0, 128);
  ASSERT_TRUE(std::holds_alternative<platform::UniqueSocket>(first));
  auto& listener = std::get<platform::UniqueSocket>(first);
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  ASSERT_EQ(::getsockname(static_cast<int>(listener.get()), reinterpret_cast<sockaddr*>(&bound), &bound_size), 0);
  const auto port = ntohs(bound.sin_port);

  EXPECT_TRUE(std::holds_alternative<platform::OsError>(platform::open_loopback_listener(port, 128)));

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  platform::AcceptResult accepted = platform::accept_connection(listener.get());
  ASSERT_EQ(accepted.outcome, platform::AcceptOutcome::accepted);
  accepted.connection.reset();  // the server closes first: its side goes to TIME_WAIT
  char byte;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  ::close(client);
  listener.reset();

  auto second = platform::open_loopback_listener(port, 128);
  EXPECT_TRUE(std::holds_alternative<platform::UniqueSocket>(second))
      << platform::describe_os_error(std::get<platform::OsError>(second));
}

}  // namespace
}  // namespace zelvora::testing
