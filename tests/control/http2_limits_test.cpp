// HTTP/2 protection against clients that break the protocol on purpose:
// after 1,024 streams reset for the client's errors the connection ends with
// GOAWAY (ENHANCE_YOUR_CALM), and the server goes on serving others. And a
// long-lived connection does not grow with the number of streams it carried.

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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
