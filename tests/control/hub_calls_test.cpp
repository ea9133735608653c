// Hub calls under load: a stop never waits behind starts that are hashing,
// the starts waiting or hashing at once are bounded per connection and in
// total (503 past either bound), and a start whose client has gone launches
// nothing.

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

// Starts in one write on one HTTP/2 connection, so that the server takes
// them in one turn: past a bound of two in total (the first two hashing a
// while) or per connection, the third is refused before the first two end.
TEST(HubCalls, StartsAreBoundedInTotalAndPerConnection) {
  test::TempDir dir;
  struct Row {
    std::string name;
    unsigned in_total;
    unsigned per_connection;
  };
  for (const Row& row : {Row{"in total", 2, 4}, Row{"per connection", 16, 2}}) {
    SCOPED_TRACE(row.name);
    Hub hub;
    TestServer server(hub, [&row](control::ControlServerOptions& options) {
      options.limits.starts_in_progress = row.in_total;
      options.limits.starts_per_connection = row.per_connection;
    });
    h2::Connection connection(server.port());
    const h2::Fields head = {{":method", "POST"},
                             {":scheme", "http"},
                             {":path", "/start"},
                             {":authority", "127.0.0.1:" + std::to_string(server.port())}};
    std::string out;
    for (std::uint32_t stream : {1u, 3u}) {
      out += h2::request(stream, head, false) +
             h2::data(stream, start_body(slow_file(dir, static_cast<int>(stream)), ""), true);
    }
    out += h2::request(5, head, false) + h2::data(5, start_body("/nonexistent/program", ""), true);
    ASSERT_TRUE(connection.send(out));
    std::optional<h2::Frame> reply = connection.frame_of(h2::HEADERS, 5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(h2::field(connection.decode(*reply), ":status"), "503");
    reply = connection.frame_of(h2::DATA, 5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, TOO_MANY_STARTS);
    // The two hashing end with their refusals (no hub call outlives the server).
    std::map<std::uint32_t, std::string> statuses;
    while (statuses.size() < 2) {
      const std::optional<h2::Frame> frame = connection.next_frame();
      ASSERT_TRUE(frame) << "the connection ended";
      if (frame->type == h2::HEADERS)
        statuses[frame->stream_id] = h2::field(connection.decode(*frame), ":status").value_or("");
    }
    EXPECT_EQ(statuses, (std::map<std::uint32_t, std::string>{{1, "200"}, {3, "200"}}));
  }
}

}  // namespace
}  // namespace zelvora::testing
