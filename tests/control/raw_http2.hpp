#pragma once
// A hand-made HTTP/2 client for what a client library would hide: frames
// written byte by byte, header blocks encoded by hand, and every frame the
// server sends read back as it came, response header blocks decoded.
// Thread safety: each object is used by one thread.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvora::testing::h2 {

enum FrameType : std::uint8_t {
  DATA = 0x0,
  HEADERS = 0x1,
  RST_STREAM = 0x3,
  SETTINGS = 0x4,
  PING = 0x6,
  GOAWAY = 0x7,
  WINDOW_UPDATE = 0x8,
  CONTINUATION = 0x9,
};
inline constexpr std::uint8_t END_STREAM = 0x1;
inline constexpr std::uint8_t ACK = 0x1;
inline constexpr std::uint8_t END_HEADERS = 0x4;

inline constexpr std::uint32_t PROTOCOL_ERROR = 0x1;
inline constexpr std::uint32_t CANCEL = 0x8;
inline constexpr std::uint32_t REFUSED_STREAM = 0x7;
inline constexpr std::uint32_t ENHANCE_YOUR_CALM = 0xb;

inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string big_endian(std::uint32_t value);
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id, const std::string& payload);

// An HPACK integer with an N-bit prefix; `first_bits` fills the rest of the
// first byte.
std::string hpack_integer(unsigned prefix_bits, std::uint8_t first_bits, std::size_t value);
// A header block whose every field is a literal, not indexed, with a new
// name: each block decodes on its own, whatever came before.
std::string literal_block(const Fields& fields);
// `payload` as DATA frames of at most 16,384 bytes, the last with
// END_STREAM when `ends_stream`.
std::string data(std::uint32_t stream_id, const std::string& payload, bool ends_stream);
// A request's HEADERS frame (END_HEADERS, and END_STREAM when `ends_stream`).
std::string request(std::uint32_t stream_id, const Fields& fields, bool ends_stream = true);

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;
  std::string payload;

  std::uint32_t error_code() const;  // RST_STREAM, GOAWAY
};

// A SETTINGS entry: identifier and value.
std::string setting(std::uint16_t id, std::uint32_t value);
inline constexpr std::uint16_t SETTINGS_INITIAL_WINDOW_SIZE = 0x4;

// A blocking TCP connection to 127.0.0.1:`port` that has sent the client
// preface and a SETTINGS frame with `settings` (setting() entries). Reads
// give up after a hang guard.
class Connection {
 public:
  explicit Connection(std::uint16_t port, const std::string& settings = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when the server has closed (or reset) the connection.
  bool send(std::string_view bytes);
  // The next frame; nullopt when the connection ends first.
  std::optional<Frame> next_frame();
  // Reads frames until one of `type` on `stream_id`; nullopt when the
  // connection ends first.
  std::optional<Frame> frame_of(std::uint8_t type, std::uint32_t stream_id);
  // Decodes a response header block (one HEADERS frame with END_HEADERS).
  Fields decode(const Frame& headers);
  // True when the server closes the connection within `wait` (whatever it
  // sent first is dropped); false when it sends nothing more in that time.
  bool closed_by_server(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  std::string pending_;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// The value of `name` in `fields`; nullopt when absent.
std::optional<std::string> field(const Fields& fields, std::string_view name);

}  // namespace zelvora::testing::h2
