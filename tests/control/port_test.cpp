// The server on its fixed port, 127.0.0.1:47890 and [::1]:47890. CTest runs
// each test of this program in a private network namespace of its own
// (in_private_network), so the port is free, IPv6 can be switched off, and
// nothing else on the machine is disturbed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "control/control_server.hpp"
#include "http_client.hpp"
#include "hub/accepted_digest.hpp"
#include "platform/socket.hpp"
#include "support/processes.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace zelvora::testing {
namespace {

// Whether a TCP connection to `address` (IPv4 or IPv6 text) on the control
// port is accepted.
bool connects(const char* address) {
  sockaddr_storage storage{};
  const socklen_t length = test::socket_address(address, control::CONTROL_PORT, storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// A socket of someone else's listening on `address` ("127.0.0.1" or "::1") at
// the control port while the object lives.
class Impostor {
 public:
  explicit Impostor(const char* address) : fd_(test::bound_socket(address, control::CONTROL_PORT)) {}
  ~Impostor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;
  bool listening() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whether this namespace has ::1 (IPv6 may be off in the kernel).
bool has_ipv6_loopback() {
  const int fd = test::bound_socket("::1", 0, SOCK_STREAM, false);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Runs the server with `options` on two threads until destroyed; what it
// wrote to standard error while opening its listeners is kept.
class RunningServer {
 public:
  explicit RunningServer(control::ControlServerOptions options) {
    std::fflush(stderr);
    std::FILE* captured = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(captured), STDERR_FILENO);
    std::promise<std::uint16_t> bound;
    options.on_listening = [&bound](std::uint16_t port) { bound.set_value(port); };
    boost::asio::co_spawn(io_, control::run_control_server(std::move(options)), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    port_ = bound.get_future().get();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::rewind(captured);
    char buffer[512];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, captured)) > 0) stderr_text_.append(buffer, got);
    std::fclose(captured);
  }
  ~RunningServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  std::uint16_t port() const { return port_; }
  const std::string& stderr_text() const { return stderr_text_; }

 private:
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::string stderr_text_;
};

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

// Someone else on ::1 could answer a client that says "localhost": the
// server refuses to run beside it, as it does beside one on 127.0.0.1.
TEST(ControlPortDeathTest, AnotherListenerOnIpv6LoopbackEndsTheProcessWithItsMessage) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 in this network namespace (IPv6 is off)";
  const Impostor impostor("::1");
  ASSERT_TRUE(impostor.listening());
  EXPECT_EXIT(
      {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, control::run_control_server(), boost::asio::detached);
        io.run();
      },
      ::testing::ExitedWithCode(1),
      "^error binding to \\[::1\\]:47890: error creating server listener: Address already in use \\(os error "
      "98\\)\n$");
}

TEST(ControlPort, ServesOnBothLoopbackAddressesAndNowhereElse) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 in this network namespace (IPv6 is off)";
  EXPECT_FALSE(connects("127.0.0.1")) << "something already listens in this namespace";
  const RunningServer server(control::ControlServerOptions{});
  EXPECT_EQ(test::without_log_records(server.stderr_text()), "");
  for (const char* host : {"127.0.0.1", "[::1]", "localhost"}) {
    for (const Protocol protocol : {Protocol::http1, Protocol::http2}) {
      SCOPED_TRACE(std::string(host) + (protocol == Protocol::http2 ? " over HTTP/2" : " over HTTP/1.1"));
      const Response response = send_request(host, control::CONTROL_PORT, protocol, {"GET", "/ping", {}, {}});
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, std::string(accepted_digest));
    }
  }
  EXPECT_FALSE(connects("127.0.0.2")) << "bound to 127.0.0.1 only, not to the whole loopback network";
  EXPECT_FALSE(Impostor("::1").listening());
  EXPECT_FALSE(Impostor("127.0.0.1").listening());
}

// Without IPv6 on the loopback interface there is no ::1 to protect: the
// server says so and serves on 127.0.0.1 alone.
TEST(ControlPort, WithoutIpv6ServesOnIpv4AloneAndSaysSo) {
  {
    std::ofstream off("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
    off << "1\n";
  }
  if (has_ipv6_loopback()) GTEST_SKIP() << "IPv6 cannot be switched off in this network namespace";
  const RunningServer server(control::ControlServerOptions{});
  const std::string said = test::without_log_records(server.stderr_text());
  EXPECT_TRUE(said.starts_with("[::1]:47890 is not available on this machine (")) << said;
  EXPECT_TRUE(said.ends_with("): serving on 127.0.0.1:47890 alone\n")) << said;
  EXPECT_EQ(send_request(control::CONTROL_PORT, Protocol::http1, {"GET", "/ping", {}, {}}).body,
            std::string(accepted_digest));
}

// Listeners opened beforehand (by the service manager) are served as they
// are; the address none of them holds is opened on the same port.
TEST(ControlPort, ServesTheListenersItIsGivenAndOpensTheRest) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 in this network namespace (IPv6 is off)";
  auto opened = platform::open_loopback_listener(platform::LoopbackAddress::ipv4, 0, 128);
  ASSERT_TRUE(std::holds_alternative<platform::UniqueSocket>(opened));
  const int given = static_cast<int>(std::get<platform::UniqueSocket>(opened).get());
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  ASSERT_EQ(::getsockname(given, reinterpret_cast<sockaddr*>(&bound), &bound_size), 0);
  const std::uint16_t port = ntohs(bound.sin_port);

  control::ControlServerOptions options;
  options.port = port;
  options.listeners.push_back({std::move(std::get<platform::UniqueSocket>(opened)), platform::LoopbackAddress::ipv4});
  const RunningServer server(std::move(options));
  EXPECT_EQ(server.port(), port);
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    EXPECT_EQ(send_request(host, port, Protocol::http1, {"GET", "/ping", {}, {}}).body, std::string(accepted_digest))
        << host;
  }
  // The given socket is the one that listens: it stays open, and no second
  // socket listens beside it.
  int listening = 0;
  socklen_t length = sizeof listening;
  ASSERT_EQ(::getsockopt(given, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
  EXPECT_EQ(listening, 1);
}

TEST(LoopbackListener, IsNotInheritableAndDoesNotBlock) {
  for (const auto address : {platform::LoopbackAddress::ipv4, platform::LoopbackAddress::ipv6}) {
    const bool ipv6 = address == platform::LoopbackAddress::ipv6;
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    if (ipv6 && !has_ipv6_loopback()) continue;  // IPv6 is off here: the IPv4 row alone
    auto opened = platform::open_loopback_listener(address, 0, 128);
    ASSERT_TRUE(std::holds_alternative<platform::UniqueSocket>(opened));
    const auto& listener = std::get<platform::UniqueSocket>(opened);
    const int fd = static_cast<int>(listener.get());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    int v6_only = 0;
    socklen_t v6_only_size = sizeof v6_only;
    if (ipv6) {
      ASSERT_EQ(::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, &v6_only_size), 0);
      EXPECT_EQ(v6_only, 1) << "::1 alone, never IPv4 through it";
    }

    // Nothing pending yet; then one accepted connection, also not inheritable.
    EXPECT_EQ(platform::accept_connection(listener.get()).outcome, platform::AcceptOutcome::would_block);
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size), 0);
    EXPECT_EQ(bound.ss_family, ipv6 ? AF_INET6 : AF_INET);
    const int client = ::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&bound), bound_size), 0);
    platform::AcceptResult accepted = platform::accept_connection(listener.get());
    ASSERT_EQ(accepted.outcome, platform::AcceptOutcome::accepted);
    EXPECT_TRUE(::fcntl(static_cast<int>(accepted.connection.get()), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(static_cast<int>(accepted.connection.get()), F_GETFL) & O_NONBLOCK);
    ::close(client);
  }
}

// A restart right after serving: the old server closed its connections
// (leaving them in TIME_WAIT) and the new one binds the same port. Another
// listener on the port still refuses the bind.
TEST(LoopbackListener, RebindsAfterClosedConnectionsButNotBesideAListener) {
  auto first = platform::open_loopback_listener(platform::LoopbackAddress::ipv4, 0, 128);
  ASSERT_TRUE(std::holds_alternative<platform::UniqueSocket>(first));
  auto& listener = std::get<platform::UniqueSocket>(first);
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  ASSERT_EQ(::getsockname(static_cast<int>(listener.get()), reinterpret_cast<sockaddr*>(&bound), &bound_size), 0);
  const auto port = ntohs(bound.sin_port);

  EXPECT_TRUE(std::holds_alternative<platform::OsError>(
      platform::open_loopback_listener(platform::LoopbackAddress::ipv4, port, 128)));

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  platform::AcceptResult accepted = platform::accept_connection(listener.get());
  ASSERT_EQ(accepted.outcome, platform::AcceptOutcome::accepted);
  accepted.connection.reset();  // the server closes first: its side goes to TIME_WAIT
  char byte;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  ::close(client);
  listener.reset();

  auto second = platform::open_loopback_listener(platform::LoopbackAddress::ipv4, port, 128);
  EXPECT_TRUE(std::holds_alternative<platform::UniqueSocket>(second))
      << platform::describe_os_error(std::get<platform::OsError>(second));
}

}  // namespace
}  // namespace zelvora::testing
