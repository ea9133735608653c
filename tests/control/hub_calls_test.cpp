// Hub calls under load: a stop never waits behind starts that are hashing,
// the starts waiting or hashing at once are bounded per connection and in
// total (503 past either bound), a start whose client has gone launches
// nothing, and a server that ends ends its hub calls first.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "raw_http2.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "test_server.hpp"

namespace zelvora::testing {
namespace {

const std::string TOO_MANY_STARTS = "Too many starts in progress; try again once one has finished";

std::string start_body(const std::string& path, const std::string& arg) {
  return R"({"path":")" + path + R"(","arg":")" + arg + R"("})";
}

std::string start_request(const std::string& path, const std::string& arg) {
  const std::string body = start_body(path, arg);
  return "POST /start HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string body_of(const std::optional<std::string>& response) {
  return response ? response->substr(response->find("\r\n\r\n") + 4) : "<closed>";
}

// A file whose launch check takes a while: 128 MiB of zeros (sparse).
std::string slow_file(const test::TempDir& dir, int index) {
  std::string path = dir.file("slow-" + std::to_string(index));
  std::ofstream(path).close();
  std::filesystem::resize_file(path, 128 * 1'048'576);
  return path;
}

// The threads of this process (the launch check hashes on one of its own).
std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TEST(HubCalls, StopDoesNotWaitBehindHashingAndAnAbandonedStartLaunchesNothing) {
  test::TempDir dir;
  Hub hub;
  TestServer server(hub);
  const std::size_t threads = thread_count();

  // As many starts as there are threads for them, each hashing a while.
  std::vector<std::unique_ptr<RawConnection>> hashing;
  for (int i = 0; i < 4; ++i) {
    hashing.push_back(std::make_unique<RawConnection>(server.port()));
    hashing.back()->send(start_request(slow_file(dir, i), ""));
  }
  ASSERT_TRUE(test::wait_until([&] { return thread_count() >= threads + 4; })) << "the four never began hashing";
  // A fifth, of the accepted program, waits for a thread.
  RawConnection waiting(server.port());
  waiting.send(start_request(test::helper_child_path(), "actions:--stderr launched"));

  // A stop is answered while every start is still being checked.
  RawConnection stopper(server.port());
  stopper.send("POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  const std::optional<std::string> stopped = stopper.read_response();
  ASSERT_TRUE(stopped && stopped->starts_with("HTTP/1.1 200 OK\r\n")) << stopped.value_or("");
  for (const auto& connection : hashing) EXPECT_FALSE(connection->has_unread_bytes()) << "a start ended first";
  EXPECT_FALSE(waiting.has_unread_bytes());

  // The waiting start's client ends its side: the start is cancelled before
  // it is hashed, nothing is launched, and the reply says so.
  waiting.shutdown_send();
  EXPECT_EQ(body_of(waiting.read_response()), std::string(START_CANCELLED_TEXT));
  // The four end with their refusals (no hub call outlives the server).
  for (const auto& connection : hashing) EXPECT_EQ(connection->read_response().value_or("").find("200 OK"), 9u);
}

// A start whose client goes away while its file is being hashed stops at the
// next read: 256 GiB of zeros (sparse) would take minutes to hash, far past
// the hang guard of the reply's read.
TEST(HubCalls, AStartWhoseClientHasGoneStopsHashing) {
  test::TempDir dir;
  Hub hub;
  TestServer server(hub);
  const std::size_t threads = thread_count();
  const std::string huge = dir.file("huge");
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, std::uintmax_t{256} << 30);

  RawConnection client(server.port());
  client.send(start_request(huge, ""));
  ASSERT_TRUE(test::wait_until([&] { return thread_count() >= threads + 1; })) << "it never began hashing";
  client.shutdown_send();
  EXPECT_EQ(body_of(client.read_response()), std::string(START_CANCELLED_TEXT));
}

// Two PING round trips on `connection`: by the second ACK every frame the
// server made for what came before the first PING has arrived (an ACK may
// overtake replies made in the same turn, never a whole turn). Whether
// `stream_id` got a reply or a reset meanwhile.
bool answered_by_two_pings(h2::Connection& connection, std::uint32_t stream_id) {
  bool answered = false;
  for (int round = 0; round < 2; ++round) {
    if (!connection.send(h2::frame(h2::PING, 0, 0, std::string(8, '\0')))) return true;
    for (;;) {
      const std::optional<h2::Frame> frame = connection.next_frame();
      if (!frame) return true;  // the connection ended: nothing is held on it
      if (frame->type == h2::PING && (frame->flags & h2::ACK) != 0) break;
      if (frame->stream_id == stream_id && (frame->type == h2::HEADERS || frame->type == h2::RST_STREAM))
        answered = true;
    }
  }
  return answered;
}

// Starts over HTTP/2 connections, each one counted by the server before the
// next is sent: those within the bounds stay waiting or hashing (a file of
// 256 GiB of zeros, sparse, which takes minutes), and one past the server's
// or its connection's bound is refused at once (503). Once their clients
// have gone, the held starts stop.
TEST(HubCalls, StartsAreBoundedInTotalAndPerConnection) {
  test::TempDir dir;
  const std::string huge = dir.file("huge");
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, std::uintmax_t{256} << 30);
  // On one connection: `held` starts that stay, then one refused if `then_refused`.
  struct Batch {
    std::size_t connection;
    unsigned held;
    bool then_refused;
  };
  struct Row {
    std::string name;
    std::optional<unsigned> in_total;        // nullopt: the default
    std::optional<unsigned> per_connection;  // nullopt: the default
    std::vector<Batch> batches;
  };
  const Row rows[] = {
      {"in total", 2, 4, {{0, 2, true}}},
      {"per connection", 16, 2, {{0, 2, true}}},
      {"in total, across two connections", 2, 4, {{0, 1, false}, {1, 1, true}}},
      // 4 per connection while the server holds 4; then 16 in all, counted
      // on a connection that has none.
      {"the defaults",
       std::nullopt,
       std::nullopt,
       {{0, 4, true}, {1, 4, false}, {2, 4, false}, {3, 4, false}, {4, 0, true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Hub hub;
    TestServer server(hub, [&row](control::ControlServerOptions& options) {
      if (row.in_total) options.limits.starts_in_progress = *row.in_total;
      if (row.per_connection) options.limits.starts_per_connection = *row.per_connection;
    });
    const std::size_t threads = thread_count();
    const h2::Fields head = {{":method", "POST"},
                             {":scheme", "http"},
                             {":path", "/start"},
                             {":authority", "127.0.0.1:" + std::to_string(server.port())}};
    std::vector<std::unique_ptr<h2::Connection>> connections;
    std::vector<std::uint32_t> next_stream;
    for (const Batch& batch : row.batches) {
      while (connections.size() <= batch.connection) {
        connections.push_back(std::make_unique<h2::Connection>(server.port()));
        next_stream.push_back(1);
      }
      h2::Connection& connection = *connections[batch.connection];
      std::uint32_t& stream = next_stream[batch.connection];
      for (unsigned i = 0; i < batch.held; ++i, stream += 2) {
        ASSERT_TRUE(connection.send(h2::request(stream, head, false) + h2::data(stream, start_body(huge, ""), true)));
        ASSERT_FALSE(answered_by_two_pings(connection, stream))
            << "start " << i + 1 << " on connection " << batch.connection << " was answered at once";
      }
      if (!batch.then_refused) continue;
      ASSERT_TRUE(connection.send(h2::request(stream, head, false) +
                                  h2::data(stream, start_body("/nonexistent/program", ""), true)));
      std::optional<h2::Frame> reply = connection.frame_of(h2::HEADERS, stream);
      ASSERT_TRUE(reply);
      EXPECT_EQ(h2::field(connection.decode(*reply), ":status"), "503") << "on connection " << batch.connection;
      reply = connection.frame_of(h2::DATA, stream);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->payload, TOO_MANY_STARTS);
      stream += 2;
    }
    connections.clear();
    EXPECT_TRUE(test::wait_until([&] { return thread_count() <= threads; })) << "a held start is still hashing";
  }
}

// A server destroyed while a start is still hashing, its client still
// there, ends the call first: no thread of it is left, and its reply is not
// posted to an io_context that is gone.
TEST(HubCalls, AServerDestroyedWhileAStartHashesEndsTheCallFirst) {
  test::TempDir dir;
  const std::string huge = dir.file("huge");
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, std::uintmax_t{256} << 30);
  const std::size_t threads = thread_count();
  {
    Hub hub;
    std::unique_ptr<RawConnection> client;  // outlives the server
    TestServer server(hub);
    const std::size_t serving = thread_count();
    client = std::make_unique<RawConnection>(server.port());
    client->send(start_request(huge, ""));
    ASSERT_TRUE(test::wait_until([&] { return thread_count() >= serving + 1; })) << "it never began hashing";
  }
  EXPECT_EQ(thread_count(), threads);
}

}  // namespace
}  // namespace zelvora::testing
