// The hand-made HTTP/2 client.

#include "raw_http2.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/loopback.hpp"

namespace zelvora::testing::h2 {
namespace {

constexpr std::size_t FRAME_HEADER_BYTES = 9;

std::uint32_t read_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

}  // namespace

std::string big_endian(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id, const std::string& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string out = big_endian(length).substr(1);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  return out + big_endian(stream_id) + payload;
}

std::string hpack_integer(unsigned prefix_bits, std::uint8_t first_bits, std::size_t value) {
  const std::size_t max_prefix = (std::size_t{1} << prefix_bits) - 1;
  std::string out;
  if (value < max_prefix) {
    out += static_cast<char>(first_bits | value);
    return out;
  }
  out += static_cast<char>(first_bits | max_prefix);
  value -= max_prefix;
  while (value >= 128) {
    out += static_cast<char>((value % 128) | 0x80);
    value /= 128;
  }
  out += static_cast<char>(value);
  return out;
}

std::string literal_block(const Fields& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\0';  // literal without indexing, new name
    block += hpack_integer(7, 0, name.size()) + name;
    block += hpack_integer(7, 0, value.size()) + value;
  }
  return block;
}

std::string request(std::uint32_t stream_id, const Fields& fields, bool ends_stream) {
  return frame(HEADERS, static_cast<std::uint8_t>(END_HEADERS | (ends_stream ? END_STREAM : 0)), stream_id,
               literal_block(fields));
}

std::string data(std::uint32_t stream_id, const std::string& payload, bool ends_stream) {
  constexpr std::size_t MAX_FRAME = 16'384;
  std::string out;
  std::size_t at = 0;
  do {
    const std::size_t length = std::min(MAX_FRAME, payload.size() - at);
    const bool last = at + length == payload.size();
    out += frame(DATA, last && ends_stream ? END_STREAM : 0, stream_id, payload.substr(at, length));
    at += length;
  } while (at < payload.size());
  return out;
}

std::uint32_t Frame::error_code() const {
  const std::size_t at = type == GOAWAY ? 4 : 0;
  return payload.size() >= at + 4 ? read_u32(std::string_view(payload).substr(at)) : 0;
}

std::string setting(std::uint16_t id, std::uint32_t value) { return big_endian(id).substr(2) + big_endian(value); }

Connection::Connection(std::uint16_t port, const std::string& settings) : fd_(test::connect_to_loopback(port)) {
  if (fd_ < 0) throw std::runtime_error("connect failed");
  nghttp2_hd_inflate_new(&inflater_);
  if (!send(std::string(PREFACE) + frame(SETTINGS, 0, 0, settings))) throw std::runtime_error("preface not sent");
}

Connection::~Connection() {
  nghttp2_hd_inflate_del(inflater_);
  ::close(fd_);
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<Frame> Connection::next_frame() {
  for (;;) {
    if (pending_.size() >= FRAME_HEADER_BYTES) {
      const std::size_t length = read_u32(std::string(1, '\0') + pending_.substr(0, 3));
      if (pending_.size() >= FRAME_HEADER_BYTES + length) {
        Frame frame;
        frame.type = static_cast<std::uint8_t>(pending_[3]);
        frame.flags = static_cast<std::uint8_t>(pending_[4]);
        frame.stream_id = read_u32(std::string_view(pending_).substr(5)) & 0x7fffffff;
        frame.payload = pending_.substr(FRAME_HEADER_BYTES, length);
        pending_.erase(0, FRAME_HEADER_BYTES + length);
        return frame;
      }
    }
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

bool Connection::closed_by_server(std::chrono::milliseconds wait) {
  pending_.clear();
  for (;;) {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return got == 0;
  }
}

std::optional<Frame> Connection::frame_of(std::uint8_t type, std::uint32_t stream_id) {
  for (;;) {
    std::optional<Frame> frame = next_frame();
    if (!frame || (frame->type == type && frame->stream_id == stream_id)) return frame;
  }
}

Fields Connection::decode(const Frame& headers) {
  Fields fields;
  const auto* in = reinterpret_cast<const std::uint8_t*>(headers.payload.data());
  std::size_t left = headers.payload.size();
  for (;;) {
    nghttp2_nv field{};
    int flags = 0;
    const auto used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
    if (used < 0) throw std::runtime_error("a response header block does not decode");
    in += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      fields.emplace_back(std::string(reinterpret_cast<const char*>(field.name), field.namelen),
                          std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater_);
      return fields;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return fields;
  }
}

std::optional<std::string> field(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace zelvora::testing::h2
