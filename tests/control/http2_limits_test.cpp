// HTTP/2 protection against clients that break the protocol on purpose:
// after 1,024 streams reset for the client's errors the connection ends with
// GOAWAY (ENHANCE_YOUR_CALM), and the server goes on serving others. And a
// long-lived connection does not grow with the number of streams it carried.

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http_client.hpp"
#include "support/loopback.hpp"
#include "hub/accepted_digest.hpp"
#include "test_server.hpp"

namespace zelvora::testing {
namespace {

constexpr std::uint8_t DATA = 0x0;
constexpr std::uint8_t HEADERS = 0x1;
constexpr std::uint8_t RST_STREAM = 0x3;
constexpr std::uint8_t SETTINGS = 0x4;
constexpr std::uint8_t GOAWAY = 0x7;
constexpr std::uint8_t WINDOW_UPDATE = 0x8;
constexpr std::uint8_t END_STREAM = 0x1;
constexpr std::uint32_t ENHANCE_YOUR_CALM = 0xb;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id, const std::string& payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream_id >> shift) & 0xff);
  return out + payload;
}

// A GET / whose header block carries an upper-case field name: a stream
// error the server answers with RST_STREAM (PROTOCOL_ERROR).
std::string bad_request(std::uint32_t stream_id) {
  // :method GET, :path /, :scheme http (static table), then "Bad: x" as a
  // literal without indexing and with a new name.
  const std::string block = std::string("\x82\x84\x86\x00\x03" "Bad" "\x01" "x", 10);
  return frame(HEADERS, 0x5 /* END_STREAM | END_HEADERS */, stream_id, block);
}

// GET /logs with :authority localhost:<port>, every field a literal left out
// of the dynamic table, so each request is encoded alike.
std::string logs_request(std::uint32_t stream_id, std::uint16_t port) {
  const std::string authority = "localhost:" + std::to_string(port);
  const std::string block = std::string("\x82\x86\x04\x05/logs\x01", 10) + static_cast<char>(authority.size()) + authority;
  return frame(HEADERS, 0x5 /* END_STREAM | END_HEADERS */, stream_id, block);
}

std::string big_endian(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

struct Received {
  int resets = 0;
  int resets_after_goaway = 0;
  bool goaway = false;
  std::uint32_t goaway_error = 0;
};

Received read_frames_until_closed(int fd) {
  Received received;
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    while (pending.size() >= 9) {
      const auto byte = [&pending](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(pending[i])); };
      const std::uint32_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (pending.size() < 9 + length) break;
      const std::uint8_t type = static_cast<std::uint8_t>(pending[3]);
      if (type == RST_STREAM) {
        ++received.resets;
        if (received.goaway) ++received.resets_after_goaway;
      } else if (type == GOAWAY && length >= 8) {
        received.goaway = true;
        received.goaway_error = (byte(13) << 24) | (byte(14) << 16) | (byte(15) << 8) | byte(16);
      }
      pending.erase(0, 9 + length);
    }
  }
  return received;
}

TEST(Http2Limits, TooManyProtocolErrorResetsEndTheConnection) {
  Hub hub;
  TestServer server(hub);
  const int fd = test::connect_to_loopback(server.port());
  ASSERT_GE(fd, 0);

  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, "");
  for (std::uint32_t stream = 1; stream <= 2 * 1100; stream += 2) out += bad_request(stream);
  ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));

  const Received received = read_frames_until_closed(fd);
  ::close(fd);
  EXPECT_TRUE(received.goaway);
  EXPECT_EQ(received.goaway_error, ENHANCE_YOUR_CALM);
  EXPECT_EQ(received.resets, 1024);
  EXPECT_EQ(received.resets_after_goaway, 0);

  // The server itself goes on.
  EXPECT_EQ(send_request(server.port(), Protocol::http2, {"GET", "/ping", {}, {}}).body, std::string(accepted_digest));
}

// Reads frames until `count` streams have ended (DATA with END_STREAM);
// false when the connection ends first. Keeps a partial frame in `pending`.
bool read_stream_ends(int fd, std::string& pending, int count) {
  char buffer[65536];
  while (count > 0) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t at = 0;
    while (pending.size() - at >= 9) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(pending[at + i])); };
      const std::uint32_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (pending.size() - at < 9 + length) break;
      if (byte(3) == DATA && (byte(4) & END_STREAM) != 0) --count;
      at += 9 + length;
    }
    pending.erase(0, at);
  }
  return true;
}

#ifdef __GLIBC__
TEST(Http2Limits, ManyStreamsOnOneConnectionKeepNoMemory) {
  Hub hub;
  TestServer server(hub);
  const int fd = test::connect_to_loopback(server.port());
  ASSERT_GE(fd, 0);
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, "") +
                    frame(WINDOW_UPDATE, 0, 0, big_endian(0x7fff0000));
  ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));

  constexpr int BATCH = 200;
  std::uint32_t next_stream = 1;
  std::string pending;
  const auto run_requests = [&](int count) {
    for (int done = 0; done < count; done += BATCH) {
      std::string batch;
      for (int i = 0; i < BATCH; ++i, next_stream += 2) batch += logs_request(next_stream, server.port());
      if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) return false;
      if (!read_stream_ends(fd, pending, BATCH)) return false;
    }
    return true;
  };
  ASSERT_TRUE(run_requests(2'000));  // warm-up: the server's caches reach their working size
  const std::size_t heap_before = mallinfo2().uordblks;
  if (heap_before == 0) GTEST_SKIP() << "no heap figures from this allocator (a sanitizer's)";
  ASSERT_TRUE(run_requests(20'000));
  const std::size_t heap_after = mallinfo2().uordblks;
  ::close(fd);

  // Keeping each closed stream would cost a few hundred bytes per request:
  // several MiB here.
  EXPECT_LT(heap_after, heap_before + 1'048'576) << "heap in use grew from " << heap_before << " to " << heap_after;
}
#endif

}  // namespace
}  // namespace zelvora::testing
