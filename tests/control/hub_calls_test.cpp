// Hub calls under load: a stop never waits behind starts that are hashing,
// the starts waiting or hashing at once are bounded per connection and in
// total (503 past either bound), and a start whose client has gone launches
// nothing.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "raw_http2.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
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

TEST(HubCalls, StopDoesNotWaitBehindHashingAndAnAbandonedStartLaunchesNothing) {
  test::TempDir dir;
  Hub hub;
  TestServer server(hub, [](control::ControlServerOptions& options) { options.limits.starts_in_progress = 5; });

  // As many starts as there are threads for them, each hashing a while.
  std::vector<std::unique_ptr<RawConnection>> hashing;
  for (int i = 0; i < 4; ++i) {
    hashing.push_back(std::make_unique<RawConnection>(server.port()));
    hashing.back()->send(start_request(slow_file(dir, i), ""));
  }
  // A fifth, of the accepted program, waits for a thread.
  RawConnection waiting(server.port());
  waiting.send(start_request(test::helper_child_path(), "actions:--stderr launched"));
  // The sixth is over the bound and refused at once: the five are under way.
  RawConnection over(server.port());
  over.send(start_request("/nonexistent/program", ""));
  const std::optional<std::string> refused = over.read_response();
  ASSERT_TRUE(refused && refused->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.value_or("");
  EXPECT_EQ(body_of(refused), TOO_MANY_STARTS);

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
  hashing.clear();  // the other clients go too
}

// Three starts in one write on one HTTP/2 connection, with a bound of two
// per connection: the third is refused before the first two can end.
TEST(HubCalls, StartsPerConnectionAreBounded) {
  Hub hub;
  TestServer server(hub, [](control::ControlServerOptions& options) { options.limits.starts_per_connection = 2; });
  h2::Connection connection(server.port());
  const h2::Fields head = {{":method", "POST"},
                           {":scheme", "http"},
                           {":path", "/start"},
                           {":authority", "127.0.0.1:" + std::to_string(server.port())}};
  const std::string body = start_body("/nonexistent/program", "");
  std::string out;
  for (std::uint32_t stream : {1u, 3u, 5u}) out += h2::request(stream, head, false) + h2::data(stream, body, true);
  ASSERT_TRUE(connection.send(out));

  std::vector<std::string> replies(6);
  int ended = 0;
  std::vector<std::string> statuses(6);
  while (ended < 3) {
    const std::optional<h2::Frame> frame = connection.next_frame();
    ASSERT_TRUE(frame) << "the connection ended";
    if (frame->type == h2::HEADERS) {
      statuses[frame->stream_id] = h2::field(connection.decode(*frame), ":status").value_or("");
    }
    if (frame->type == h2::DATA) {
      replies[frame->stream_id] += frame->payload;
      if ((frame->flags & h2::END_STREAM) != 0) ++ended;
    }
  }
  EXPECT_EQ(statuses[1], "200");
  EXPECT_EQ(statuses[3], "200");
  EXPECT_EQ(statuses[5], "503");
  EXPECT_EQ(replies[5], TOO_MANY_STARTS);
}

}  // namespace
}  // namespace zelvora::testing
