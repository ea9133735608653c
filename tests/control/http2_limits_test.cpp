// HTTP/2 protection against clients that break the protocol on purpose:
// after 1,024 streams reset for the client's errors the connection ends with
// GOAWAY (ENHANCE_YOUR_CALM), and the server goes on serving others. A
// quiet connection serves on after giving its frame buffer back. And a
// long-lived connection does not grow with the number of streams it carried.

#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http_client.hpp"
#include "hub/accepted_digest.hpp"
#include "raw_http2.hpp"
#include "test_server.hpp"

namespace zelvora::testing {
namespace {

using namespace h2;

// A GET / whose header block carries an upper-case field name: a stream
// error the server answers with RST_STREAM (PROTOCOL_ERROR).
std::string bad_request(std::uint32_t stream_id) {
  return request(stream_id, {{":method", "GET"}, {":path", "/"}, {":scheme", "http"}, {"Bad", "x"}});
}

// GET /logs with :authority localhost:<port>; literal fields, so each request
// is encoded alike.
std::string logs_request(std::uint32_t stream_id, std::uint16_t port) {
  return request(stream_id, {{":method", "GET"},
                             {":scheme", "http"},
                             {":path", "/logs"},
                             {":authority", "localhost:" + std::to_string(port)}});
}

TEST(Http2Limits, TooManyProtocolErrorResetsEndTheConnection) {
  Hub hub;
  TestServer server(hub);
  Connection connection(server.port());
  std::string out;
  for (std::uint32_t stream = 1; stream <= 2 * 1100; stream += 2) out += bad_request(stream);
  ASSERT_TRUE(connection.send(out));

  int resets = 0;
  int resets_after_goaway = 0;
  std::optional<Frame> goaway;
  while (std::optional<Frame> frame = connection.next_frame()) {
    if (frame->type == RST_STREAM) {
      ++resets;
      if (goaway) ++resets_after_goaway;
    } else if (frame->type == GOAWAY) {
      goaway = frame;
    }
  }
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->error_code(), ENHANCE_YOUR_CALM);
  EXPECT_EQ(resets, 1024);
  EXPECT_EQ(resets_after_goaway, 0);

  // The server itself goes on.
  EXPECT_EQ(send_request(server.port(), Protocol::http2, {"GET", "/ping", {}, {}}).body, std::string(accepted_digest));
}

std::string authority_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

Fields post(std::string_view path, std::uint16_t port) {
  return {{":method", "POST"}, {":scheme", "http"}, {":path", std::string(path)}, {":authority", authority_of(port)}};
}

// Reads frames until the response HEADERS of `stream_id` and returns its
// status; "reset" for a RST_STREAM on it, "" when the connection ends.
std::string status_of(Connection& connection, std::uint32_t stream_id) {
  while (std::optional<Frame> frame = connection.next_frame()) {
    if (frame->stream_id != stream_id) continue;
    if (frame->type == RST_STREAM) return "reset";
    if (frame->type == HEADERS) return field(connection.decode(*frame), ":status").value_or("");
  }
  return "";
}

// 100 requests may be open on a connection; the 101st is reset until one
// of them has ended.
TEST(Http2Limits, AtMost100StreamsAreOpenAtOnce) {
  Hub hub;
  TestServer server(hub);
  Connection connection(server.port());
  std::string opened;
  // POST /stop, its body still to come: answered once its stream ends.
  for (std::uint32_t stream = 1; stream <= 199; stream += 2)
    opened += request(stream, post("/stop", server.port()), false);
  opened += request(201, post("/stop", server.port()), false);
  ASSERT_TRUE(connection.send(opened + frame(SETTINGS, ACK, 0, "")));
  std::optional<Frame> reset = connection.frame_of(RST_STREAM, 201);
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->error_code() == REFUSED_STREAM || reset->error_code() == PROTOCOL_ERROR) << reset->error_code();

  ASSERT_TRUE(connection.send(frame(DATA, END_STREAM, 1, "")));
  EXPECT_EQ(status_of(connection, 1), "200");
  ASSERT_TRUE(connection.frame_of(DATA, 1));  // its stream ends: one place is free
  ASSERT_TRUE(connection.send(request(203, post("/stop", server.port()))));
  EXPECT_EQ(status_of(connection, 203), "200");
}

// Request bodies held and replies not yet sent share one budget per
// connection; a stream past it is reset with REFUSED_STREAM (the client may
// send it again), and the connection goes on.
TEST(Http2Limits, BodiesAndUnsentRepliesShareABudget) {
  Hub hub;
  for (int i = 0; i < 64; ++i) hub.append_log_line(std::string(999, 'x'));  // a /logs reply of 64,000 bytes
  TestServer server(hub, [](control::ControlServerOptions& options) { options.limits.http2_buffered_bytes = 48'000; });

  {
    Connection connection(server.port());
    const std::string body(30'000, ' ');
    ASSERT_TRUE(connection.send(request(1, post("/start", server.port()), false) + data(1, body, false) +
                                request(3, post("/start", server.port()), false) + data(3, body, false)));
    const std::optional<Frame> reset = connection.frame_of(RST_STREAM, 3);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->error_code(), REFUSED_STREAM);
    ASSERT_TRUE(connection.send(frame(DATA, END_STREAM, 1, "")));
    EXPECT_EQ(status_of(connection, 1), "400");  // 30,000 spaces: "EOF while parsing a value"
  }
  {
    // A window of 0: no reply byte can go out until the client allows it.
    Connection connection(server.port(), setting(SETTINGS_INITIAL_WINDOW_SIZE, 0));
    const Fields logs = {
        {":method", "GET"}, {":scheme", "http"}, {":path", "/logs"}, {":authority", authority_of(server.port())}};
    ASSERT_TRUE(connection.send(request(1, logs)));
    EXPECT_EQ(status_of(connection, 1), "200");
    ASSERT_TRUE(connection.send(request(3, logs)));
    const std::optional<Frame> reset = connection.frame_of(RST_STREAM, 3);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->error_code(), REFUSED_STREAM);
    // Once the first reply has gone out there is room again.
    ASSERT_TRUE(connection.send(frame(WINDOW_UPDATE, 0, 1, big_endian(64'000))));
    std::size_t received = 0;
    while (received < 64'000) {
      const std::optional<Frame> data = connection.frame_of(DATA, 1);
      ASSERT_TRUE(data);
      received += data->payload.size();
    }
    ASSERT_TRUE(connection.send(request(5, logs)));
    EXPECT_EQ(status_of(connection, 5), "200");
  }
}

// A connection that has gone quiet gives its frame buffer back (here at
// once); the frames it sends afterwards are whole: headers, and a reply
// spread over several DATA frames.
TEST(Http2Limits, AQuietConnectionServesOnAfterGivingItsFrameBufferBack) {
  Hub hub;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string line(999, static_cast<char>('a' + i % 26));
    hub.append_log_line(line);
    expected += (i == 0 ? "" : "\n") + line + "\n";
  }
  TestServer server(hub, [](control::ControlServerOptions& options) {
    options.limits.http2_quiet_time = std::chrono::milliseconds(0);
  });
  Connection connection(server.port());
  ASSERT_TRUE(connection.send(frame(WINDOW_UPDATE, 0, 0, big_endian(0x7fff0000))));
  for (std::uint32_t stream = 1; stream <= 9; stream += 2) {
    ASSERT_TRUE(connection.send(logs_request(stream, server.port())));
    EXPECT_EQ(status_of(connection, stream), "200");
    std::string body;
    while (body.size() < expected.size()) {
      const std::optional<Frame> data = connection.frame_of(DATA, stream);
      ASSERT_TRUE(data);
      body += data->payload;
    }
    EXPECT_EQ(body, expected) << "stream " << stream;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the quiet timer's turn; nothing is timed
  }
}

// A header list is measured as the advertised bound counts it (name + value
// + 32 per field). HPACK references to one dynamic-table entry make a list of
// 16 MiB from a block of a few KiB: 16,777,216 bytes are served, one more is
// answered 431.
TEST(Http2Limits, HeaderListsOverTheAdvertisedSizeAre431) {
  Hub hub;
  TestServer server(hub);
  Connection connection(server.port());
  constexpr std::size_t LIMIT = 16'777'216;
  constexpr std::size_t OVERHEAD = 32;
  const Fields head = {
      {":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", authority_of(server.port())}};
  std::size_t base = 0;
  for (const auto& [name, value] : head) base += name.size() + value.size() + OVERHEAD;
  const std::string pad_name = "x-pad";
  const std::string pad_value(4'000, 'a');
  const std::size_t pad = pad_name.size() + pad_value.size() + OVERHEAD;  // fits the 4,096-byte table
  const std::string last_name = "x-last";

  std::uint32_t stream = 1;
  for (const std::size_t size : {LIMIT, LIMIT + 1}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::size_t references = (size - base - (last_name.size() + OVERHEAD)) / pad;
    const std::size_t last_value = size - base - references * pad - last_name.size() - OVERHEAD;
    // The entry goes into the table (incremental indexing) once, then is
    // referred to (index 62, the newest entry) again and again.
    std::string block = literal_block(head);
    block += '\x40';
    block += hpack_integer(7, 0, pad_name.size());
    block += pad_name;
    block += hpack_integer(7, 0, pad_value.size());
    block += pad_value;
    block += std::string(references - 1, '\xbe');
    block += literal_block({{last_name, std::string(last_value, 'b')}});
    ASSERT_TRUE(connection.send(frame(HEADERS, END_HEADERS | END_STREAM, stream, block)));
    EXPECT_EQ(status_of(connection, stream), size == LIMIT ? "200" : "431");
    stream += 2;
  }
}

#ifdef __GLIBC__
TEST(Http2Limits, ManyStreamsOnOneConnectionKeepNoMemory) {
  Hub hub;
  TestServer server(hub);
  Connection connection(server.port());
  ASSERT_TRUE(connection.send(frame(WINDOW_UPDATE, 0, 0, big_endian(0x7fff0000))));

  // At most 100 streams may be open at once.
  constexpr int BATCH = 100;
  std::uint32_t next_stream = 1;
  const auto run_requests = [&](int count) {
    for (int done = 0; done < count; done += BATCH) {
      std::string batch;
      for (int i = 0; i < BATCH; ++i, next_stream += 2) batch += logs_request(next_stream, server.port());
      if (!connection.send(batch)) return false;
      for (int ended = 0; ended < BATCH;) {
        const std::optional<Frame> frame = connection.next_frame();
        if (!frame) return false;
        if (frame->type == DATA && (frame->flags & END_STREAM) != 0) ++ended;
      }
    }
    return true;
  };
  ASSERT_TRUE(run_requests(2'000));  // warm-up: the server's caches reach their working size
  const std::size_t heap_before = mallinfo2().uordblks;
  if (heap_before == 0) GTEST_SKIP() << "no heap figures from this allocator (a sanitizer's)";
  ASSERT_TRUE(run_requests(20'000));
  const std::size_t heap_after = mallinfo2().uordblks;

  // Keeping each closed stream would cost a few hundred bytes per request:
  // several MiB here.
  EXPECT_LT(heap_after, heap_before + 1'048'576) << "heap in use grew from " << heap_before << " to " << heap_after;
}
#endif

}  // namespace
}  // namespace zelvora::testing
