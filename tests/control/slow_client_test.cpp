// Slow and idle clients: a request still arriving when the request time
// limit has passed since its first byte ends its connection (an HTTP/2 stream
// is reset), while a connection idle between requests stays; unfinished
// heads share one memory budget (503 past it), and so do the start bodies of
// both protocols (503, REFUSED_STREAM), every byte given back once their
// clients have gone; and when descriptors run out,
// the connections that have waited longest are closed to let a new client in.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/byte_budget.hpp"
#include "http_client.hpp"
#include "hub/accepted_digest.hpp"
#include "raw_http2.hpp"
#include "support/wait.hpp"
#include "test_server.hpp"

namespace zelvora::testing {
namespace {

const std::string DIGEST(accepted_digest);
const std::string PING = "GET /ping HTTP/1.1\r\n\r\n";

bool answers_ping(RawConnection& connection) {
  connection.send(PING);
  const std::optional<std::string> reply = connection.read_response();
  return reply && reply->ends_with("\r\n\r\n" + DIGEST);
}

TEST(SlowClients, ARequestStillArrivingAfterTheLimitEndsItsConnection) {
  Hub hub;
  TestServer server(hub, [](control::ControlServerOptions& options) {
    options.limits.request_time_limit = std::chrono::milliseconds(200);
  });
  // Idle between requests from before the slow ones began.
  RawConnection kept(server.port());
  ASSERT_TRUE(answers_ping(kept));

  struct Row {
    std::string name;
    std::string bytes;  // what the client sends before it stops
  };
  const Row rows[] = {
      {"half a head", "GET /pi"},
      {"a head without its blank line", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"two bytes of a ten-byte body", "POST /start HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}"},
      {"two bytes of a chunked body", "POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}"},
      {"half the HTTP/2 preface", "PRI * HTTP/2.0\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection slow(server.port());
    slow.send(row.bytes);
    EXPECT_TRUE(slow.closed_by_server());
  }
  // Idle longer than any of them, and still served.
  EXPECT_TRUE(answers_ping(kept));
}

TEST(SlowClients, AnHttp2RequestStillArrivingAfterTheLimitIsReset) {
  Hub hub;
  TestServer server(hub, [](control::ControlServerOptions& options) {
    options.limits.request_time_limit = std::chrono::milliseconds(200);
  });
  h2::Connection connection(server.port());
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  // A start whose body never ends.
  ASSERT_TRUE(connection.send(h2::request(
      1, {{":method", "POST"}, {":scheme", "http"}, {":path", "/start"}, {":authority", authority}}, false)));
  const std::optional<h2::Frame> reset = connection.frame_of(h2::RST_STREAM, 1);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->error_code(), h2::CANCEL);
  // The connection itself goes on.
  ASSERT_TRUE(connection.send(
      h2::request(3, {{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", authority}})));
  const std::optional<h2::Frame> data = connection.frame_of(h2::DATA, 3);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, DIGEST);
}

// Waits until one of `connections` has something to read; its index, or -1
// after the hang guard.
int first_readable(const std::vector<RawConnection*>& connections) {
  std::vector<pollfd> fds;
  fds.reserve(connections.size());
  for (RawConnection* connection : connections) fds.push_back({connection->fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), 60'000) <= 0) return -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

// Two heads of 40,000 bytes, each unfinished, need more than a budget of
// 64 KiB beyond their first 8 KiB: one is refused, the other is served once
// it is complete; then the budget is free again.
TEST(SlowClients, UnfinishedHeadsShareOneBudget) {
  Hub hub;
  TestServer server(hub, [](control::ControlServerOptions& options) { options.limits.unfinished_head_bytes = 65'536; });
  const std::string partial = "GET /ping HTTP/1.1\r\nX-Big: " + std::string(40'000, 'x');
  RawConnection first(server.port());
  RawConnection second(server.port());
  first.send(partial);
  second.send(partial);
  const int refused_index = first_readable({&first, &second});
  ASSERT_GE(refused_index, 0) << "neither head was refused";
  RawConnection& refused = refused_index == 0 ? first : second;
  RawConnection& kept = refused_index == 0 ? second : first;
  const std::optional<std::string> busy = refused.read_response();
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *busy;
  EXPECT_TRUE(busy->ends_with("\r\n\r\nToo many requests are being received at once; try again")) << *busy;
  EXPECT_TRUE(refused.closed_by_server());

  kept.send("\r\n\r\n");
  const std::optional<std::string> served = kept.read_response();
  EXPECT_TRUE(served && served->ends_with("\r\n\r\n" + DIGEST)) << served.value_or("<closed>");
  RawConnection later(server.port());
  later.send(partial + "\r\n\r\n");
  const std::optional<std::string> later_reply = later.read_response();
  EXPECT_TRUE(later_reply && later_reply->ends_with("\r\n\r\n" + DIGEST)) << later_reply.value_or("<closed>");
}

// Two start bodies of 100,000 bytes, unfinished, one over each protocol,
// hold 128 KiB each (their buffers grow in powers of two): a budget of
// 256 KiB. A third body over either protocol is refused; once the two
// clients have gone mid-body the budget is back to nothing, and a body of the
// whole budget is taken and decoded.
TEST(SlowClients, UnfinishedStartBodiesShareOneBudget) {
  constexpr std::size_t BUDGET = 262'144;
  constexpr std::size_t HELD_EACH = 131'072;
  Hub hub;
  TestServer server(hub, [](control::ControlServerOptions& options) { options.limits.unfinished_body_bytes = BUDGET; });
  control::ByteBudget& bodies = server.context().unfinished_bodies();
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  const h2::Fields start_head = {
      {":method", "POST"}, {":scheme", "http"}, {":path", "/start"}, {":authority", authority}};
  const std::string piece(100'000, ' ');

  auto http1 = std::make_unique<RawConnection>(server.port());
  http1->send("POST /start HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + piece);
  auto http2 = std::make_unique<h2::Connection>(server.port());
  ASSERT_TRUE(http2->send(h2::request(1, start_head, false) + h2::data(1, piece, false)));
  ASSERT_TRUE(test::wait_until([&] { return bodies.used() == 2 * HELD_EACH; })) << bodies.used() << " bytes held";

  RawConnection refused(server.port());
  refused.send("POST /start HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1'000, ' '));
  const std::optional<std::string> busy = refused.read_response();
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *busy;
  EXPECT_TRUE(busy->ends_with("\r\n\r\nToo many requests are being received at once; try again")) << *busy;
  EXPECT_TRUE(refused.closed_by_server());
  ASSERT_TRUE(http2->send(h2::request(3, start_head, false) + h2::data(3, std::string(1'000, ' '), false)));
  const std::optional<h2::Frame> reset = http2->frame_of(h2::RST_STREAM, 3);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->error_code(), h2::REFUSED_STREAM);
  EXPECT_EQ(bodies.used(), 2 * HELD_EACH);

  http1.reset();
  http2.reset();
  EXPECT_TRUE(test::wait_until([&] { return bodies.used() == 0; })) << bodies.used() << " bytes still held";

  std::string whole = R"({"path":"","arg":""})";
  whole.resize(BUDGET, ' ');
  for (Protocol protocol : {Protocol::http1, Protocol::http2}) {
    const Response decoded =
        send_request(server.port(), protocol, {"POST", "/start", {"Content-Type: application/json"}, whole});
    EXPECT_EQ(decoded.status, 200);
    EXPECT_EQ(bodies.used(), 0u);
  }
}

// The server in a process of its own whose descriptor limit is 32: silent
// connections use them all up, and a new client is still served because
// the longest-waiting ones are closed to make room.
class DescriptorLimitedServer {
 public:
  DescriptorLimitedServer() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(ZELVORA_DESCRIPTOR_LIMITED_SERVER, ZELVORA_DESCRIPTOR_LIMITED_SERVER, "32", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* port_line = ::fdopen(out[0], "r");
    unsigned port = 0;
    if (port_line != nullptr && std::fscanf(port_line, "%u", &port) == 1) port_ = static_cast<std::uint16_t>(port);
    if (port_line != nullptr) std::fclose(port_line);
  }
  ~DescriptorLimitedServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  DescriptorLimitedServer(const DescriptorLimitedServer&) = delete;
  DescriptorLimitedServer& operator=(const DescriptorLimitedServer&) = delete;

  // 0 when the server never said its port.
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Opens silent connections until `closed(wait)` says the server closed the
// answered one (it may count it as waiting a moment after its reply
// arrived: each further client makes it close one more); then the
// next-longest-waiting, the first silent one, is closed too.
void fill_until_closed(std::uint16_t port, const std::function<bool(std::chrono::milliseconds)>& closed,
                       const char* answered) {
  std::vector<std::unique_ptr<RawConnection>> silent;
  silent.reserve(140);
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawConnection>(port));
  RawConnection client(port);
  EXPECT_TRUE(answers_ping(client));
  bool answered_closed = closed(std::chrono::milliseconds(100));
  for (int i = 0; i < 100 && !answered_closed; ++i) {
    silent.push_back(std::make_unique<RawConnection>(port));
    answered_closed = closed(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered_closed) << "the answered " << answered << " connection is still open";
  EXPECT_TRUE(silent.front()->closed_by_server()) << "the next-longest-waiting connection is still open";
}

class OutOfDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer build also checks dynamic types, and that check opens a
    // pipe: in a process out of descriptors by design it fails every call.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    server.emplace();
    ASSERT_NE(server->port(), 0) << "the server never said its port";
  }

  std::optional<DescriptorLimitedServer> server;
};

TEST_F(OutOfDescriptors, TheLongestWaitingConnectionsMakeRoom) {
  // The longest-waiting one is an HTTP/2 connection whose one request was
  // answered: it waits for its client as much as one that never spoke.
  h2::Connection answered(server->port());
  answered.send(h2::request(1, {{":method", "GET"},
                                {":scheme", "http"},
                                {":path", "/ping"},
                                {":authority", "127.0.0.1:" + std::to_string(server->port())}}));
  const std::optional<h2::Frame> reply = answered.frame_of(h2::DATA, 1);
  EXPECT_EQ(reply ? reply->payload : "<closed>", DIGEST);
  fill_until_closed(
      server->port(), [&](std::chrono::milliseconds wait) { return answered.closed_by_server(wait); }, "HTTP/2");
}

// The same for an HTTP/1.1 connection kept alive between requests, which
// waits without a read buffer.
TEST_F(OutOfDescriptors, AKeptAliveHttp1ConnectionMakesRoom) {
  RawConnection answered(server->port());
  EXPECT_TRUE(answers_ping(answered));
  fill_until_closed(
      server->port(),
      [&](std::chrono::milliseconds wait) {
        pollfd readable{answered.fd(), POLLIN, 0};
        return ::poll(&readable, 1, static_cast<int>(wait.count())) == 1 && answered.closed_by_server();
      },
      "HTTP/1.1");
}

}  // namespace
}  // namespace zelvora::testing
