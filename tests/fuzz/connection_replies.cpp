// The reply checks of the connection fuzz targets; see connection_replies.hpp.

#include "connection_replies.hpp"

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>

namespace zelvora::testing {
namespace {

// Nine bytes: three of length, one of type, one of flags and four of stream id, as check() picks
// them apart.
constexpr std::size_t FRAME_HEADER_BYTES = 9;
constexpr std::size_t DEFAULT_MAX_FRAME = 16'384;

// 100 is missing here on purpose: the HTTP/1 check handles it before asking, and in an HTTP/2
// reply it counts as a violation.
bool is_known_status(unsigned status) {
  switch (status) {
    case 200:
    case 400:
    case 403:
    case 405:
    case 415:
    case 431:
    case 503: return true;
    default: return false;
  }
}

// The whole text must be digits. from_chars stops at the first other character, so "12a" fails the
// end test; empty text and values too large for 64 bits give nullopt too.
std::optional<unsigned long long> decimal(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Folds ASCII letters of `text` only, so `lower` must already be in lower case. HTTP/1 field names
// may come in either case; the HTTP/2 side compares names exactly.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// -- HTTP/2 --

enum FrameType : std::uint8_t {
  DATA = 0,
  HEADERS = 1,
  PRIORITY = 2,
  RST_STREAM = 3,
  SETTINGS = 4,
  PUSH_PROMISE = 5,
  PING = 6,
  GOAWAY = 7,
  WINDOW_UPDATE = 8,
  CONTINUATION = 9,
};
constexpr std::uint8_t END_STREAM = 0x1;
// Shares its bit with END_STREAM: the frame type decides the meaning, ACK on SETTINGS and
// END_STREAM on HEADERS or DATA.
constexpr std::uint8_t ACK = 0x1;
constexpr std::uint8_t END_HEADERS = 0x4;
constexpr std::uint8_t PADDED = 0x8;
constexpr std::uint8_t WITH_PRIORITY = 0x20;

// has_headers turns true once the header block has decoded with a status and a length; data_length
// then grows with the DATA frames, padding left out.
struct StreamReply {
  bool has_headers = false;
  unsigned long long declared_length = 0;
  unsigned long long data_length = 0;
};

// Walks the frames of one connection in order and stops at the first violation. Header compression
// carries state from block to block, so one checker must see the replies from their first byte and
// cannot be reused for another connection.
class Http2ReplyChecker {
 public:
  Http2ReplyChecker() { nghttp2_hd_inflate_new(&inflater_); }
  ~Http2ReplyChecker() { nghttp2_hd_inflate_del(inflater_); }
  // The destructor frees the inflater, so a copy would free it twice.
  Http2ReplyChecker(const Http2ReplyChecker&) = delete;
  Http2ReplyChecker& operator=(const Http2ReplyChecker&) = delete;

  std::string check(std::string_view replies) {
    bool first = true;
    while (replies.size() >= FRAME_HEADER_BYTES) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(replies[i]); };
      // Big-endian 24 bits: 0x00 0x40 0x00 is 0x4000, or 16384, the largest length that passes the
      // check below.
      const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
      const std::uint8_t type = byte(3);
      const std::uint8_t flags = byte(4);
      // The mask drops the reserved top bit, so the id fits a signed 32-bit value and is not
      // negative.
      const std::int32_t stream_id =
          static_cast<std::int32_t>(((std::uint32_t{byte(5)} & 0x7f) << 24) | (std::uint32_t{byte(6)} << 16) |
                                    (std::uint32_t{byte(7)} << 8) | byte(8));
      // Leaves the loop without a violation, as does a rest shorter than a frame header. Streams
      // still open then are not judged, since lengths are compared only when a stream ends.
      if (replies.size() - FRAME_HEADER_BYTES < length) break;  // cut short by the close
      const std::string_view payload = replies.substr(FRAME_HEADER_BYTES, length);
      replies.remove_prefix(FRAME_HEADER_BYTES + length);

      // An acknowledgement of the client's SETTINGS does not count as the server's own, so the ACK
      // flag must be clear.
      if (first && (type != SETTINGS || (flags & ACK) != 0 || stream_id != 0)) {
        return "the first frame is not the server's SETTINGS";
      }
      first = false;
      if (length > DEFAULT_MAX_FRAME) return "a frame of " + std::to_string(length) + " bytes";
      // Tested before the dispatch, so on_headers and on_data run only when no block is open and
      // cannot disturb a half-gathered one.
      if (block_stream_ != 0 && type != CONTINUATION) return "a header block is interrupted";
      std::string violation;
      switch (type) {
        case HEADERS: violation = on_headers(stream_id, flags, payload); break;
        case CONTINUATION: violation = on_continuation(stream_id, flags, payload); break;
        case DATA: violation = on_data(stream_id, flags, payload); break;
        // For these types the payload is not looked at; the size and order checks above are all
        // they get.
        case RST_STREAM:
        case SETTINGS:
        case PING:
        case GOAWAY:
        case WINDOW_UPDATE: break;
        // PRIORITY and PUSH_PROMISE end up here, along with type numbers above 9.
        default: return "a frame of type " + std::to_string(type) + " that a server does not send";
      }
      if (!violation.empty()) return violation;
    }
    return {};
  }

 private:
  std::string on_headers(std::int32_t stream_id, std::uint8_t flags, std::string_view payload) {
    // Clients open odd streams, and 0 is the connection itself, so a response can only be on an
    // odd id.
    if (stream_id == 0 || stream_id % 2 == 0) return "response headers on stream " + std::to_string(stream_id);
    // The lookup creates the stream's entry. Entries are not removed when a stream ends, so a late
    // second block is caught too.
    if (streams_[stream_id].has_headers) return "two header blocks on one stream";
    std::string_view fragment;
    // Four bytes of stream dependency and one of weight.
    const std::size_t priority_bytes = (flags & WITH_PRIORITY) != 0 ? 5 : 0;
    if (auto violation = unpadded("HEADERS", flags, payload, priority_bytes, fragment); !violation.empty()) {
      return violation;
    }
    block_.assign(fragment);
    block_stream_ = stream_id;
    // Kept until end_block(), because END_STREAM is on the HEADERS frame even when CONTINUATION
    // frames finish the block.
    block_ends_stream_ = (flags & END_STREAM) != 0;
    if ((flags & END_HEADERS) != 0) return end_block();
    return {};
  }

  std::string on_continuation(std::int32_t stream_id, std::uint8_t flags, std::string_view payload) {
    // The test for 0 is needed: without it a CONTINUATION on stream 0 would match the "none open"
    // value.
    if (block_stream_ == 0 || stream_id != block_stream_) return "a CONTINUATION frame outside a header block";
    block_.append(payload);
    if ((flags & END_HEADERS) != 0) return end_block();
    return {};
  }

  std::string on_data(std::int32_t stream_id, std::uint8_t flags, std::string_view payload) {
    const auto found = streams_.find(stream_id);
    if (found == streams_.end() || !found->second.has_headers) return "DATA before the response headers";
    std::string_view data;
    if (auto violation = unpadded("DATA", flags, payload, 0, data); !violation.empty()) return violation;
    StreamReply& reply = found->second;
    // Added before the END_STREAM test, so the last frame's bytes are part of the comparison.
    reply.data_length += data.size();
    if ((flags & END_STREAM) != 0) return end_stream(stream_id, reply);
    return {};
  }

  // The frame's content without its pad length, `prefix` bytes after it
  // (HEADERS priority fields) and its padding; a violation when they do not fit.
  static std::string unpadded(std::string_view frame, std::uint8_t flags, std::string_view payload, std::size_t prefix,
                              std::string_view& content) {
    std::size_t padding = 0;
    if ((flags & PADDED) != 0) {
      if (payload.empty()) return "a padded " + std::string(frame) + " frame without its pad length";
      // The cast matters where char is signed: a pad length of 128 or more would otherwise become
      // a huge size.
      padding = static_cast<std::uint8_t>(payload[0]);
      payload.remove_prefix(1);
    }
    // Also keeps the subtraction below from wrapping. A padded HEADERS payload of 8 bytes with
    // priority fields leaves 7 after the pad length: padding 2 fits (5 + 2) with empty content,
    // padding 3 does not.
    if (prefix + padding > payload.size()) return std::string(frame) + " padding longer than the frame";
    content = payload.substr(prefix, payload.size() - prefix - padding);
    return {};
  }

  std::string end_block() {
    const std::int32_t stream_id = block_stream_;
    // Closes the block, so that check() accepts other frame types again.
    block_stream_ = 0;
    std::optional<unsigned> status;
    std::optional<unsigned long long> content_length;
    const auto* in = reinterpret_cast<const std::uint8_t*>(block_.data());
    std::size_t left = block_.size();
    for (;;) {
      nghttp2_nv field{};
      int inflate_flags = 0;
      // One call yields at most one field, hence the loop; the final 1 says that the whole block
      // is in the input.
      const auto used = nghttp2_hd_inflate_hd2(inflater_, &field, &inflate_flags, in, left, 1);
      if (used < 0) return "a response header block does not decode";
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
        const std::string_view value(reinterpret_cast<const char*>(field.value), field.valuelen);
        if (name == ":status") {
          const auto number = decimal(value);
          if (!number || !is_known_status(static_cast<unsigned>(*number))) {
            return "status " + std::string(value) + " on stream " + std::to_string(stream_id);
          }
          status = static_cast<unsigned>(*number);
        } else if (name == "content-length") {
          content_length = decimal(value);
          if (!content_length) return "content-length " + std::string(value);
        }
      }
      if ((inflate_flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        // Readies the inflater for the next block; its dynamic table stays.
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
    }
    if (!status || !content_length) return "a response without :status or content-length";
    StreamReply& reply = streams_[stream_id];
    reply.has_headers = true;
    reply.declared_length = *content_length;
    // A reply to HEAD (always refused: 405, or 403 for a web page or another
    // name) ends with its HEADERS, declaring the length of the body it leaves out.
    if (block_ends_stream_ && (*status == 405 || *status == 403)) return {};
    // No DATA can have been counted yet, so only a declared length of 0 passes: a 200 with
    // content-length 5 gives "declared 5 bytes and sent 0".
    if (block_ends_stream_) return end_stream(stream_id, reply);
    return {};
  }

  static std::string end_stream(std::int32_t stream_id, const StreamReply& reply) {
    if (reply.data_length == reply.declared_length) return {};
    return "stream " + std::to_string(stream_id) + " declared " + std::to_string(reply.declared_length) +
           " bytes and sent " + std::to_string(reply.data_length);
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
  std::map<std::int32_t, StreamReply> streams_;
  std::string block_;               // the header block being gathered
  std::int32_t block_stream_ = 0;   // its stream; 0 when none is open
  bool block_ends_stream_ = false;  // its HEADERS frame had END_STREAM
};

}  // namespace

std::string http1_replies_violation(std::string_view replies) {
  bool closed = false;
  while (!replies.empty()) {
    // Tested at the start of the next round, so the closing reply's own body is still consumed
    // first.
    if (closed) return "bytes after a reply that closes the connection";
    const std::size_t head_end = replies.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return "a reply head cut short";
    // For "HTTP/1.1 200 OK", "content-length: 2" and body "hi", head_end is 34: the head keeps 36
    // bytes, 38 are removed and "hi" remains. The kept CRLF lets each line search below succeed.
    std::string_view head = replies.substr(0, head_end + 2);  // every line ends in CRLF
    replies.remove_prefix(head_end + 4);

    const std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    // Digits sit at 9 to 11 and a space at 12; a size above 13 demands at least one character of
    // reason text.
    const auto status = status_line.size() > 13 && status_line.starts_with("HTTP/1.1 ") && status_line[12] == ' '
                            ? decimal(status_line.substr(9, 3))
                            : std::nullopt;
    if (!status) return "status line " + std::string(status_line);
    if (*status == 100) {
      if (!head.empty()) return "a 100 Continue with header fields";
      continue;
    }
    if (!is_known_status(static_cast<unsigned>(*status))) return "status line " + std::string(status_line);

    std::optional<unsigned long long> content_length;
    while (!head.empty()) {
      const std::size_t end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      head.remove_prefix(end + 2);
      const std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos) return "header line " + std::string(line);
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 2);
      if (equals_lower(name, "content-length")) {
        // A repeated field is a violation even when both values agree.
        if (content_length) return "two content-length fields";
        content_length = decimal(value);
        if (!content_length) return "content-length " + std::string(value);
      } else if (equals_lower(name, "connection") && equals_lower(value, "close")) {
        closed = true;
      }
    }
    if (!content_length) return "a reply without content-length";
    // A reply to HEAD (always refused: 405, or 403 for a web page or another
    // name) has no body; the next reply or the end follows its head.
    const bool answers_head =
        (*status == 405 || *status == 403) && (replies.empty() || replies.starts_with("HTTP/1.1 "));
    // The requests are not known here, so HEAD is inferred from what follows. The declared length
    // is skipped: a 405 declaring 20 bytes passes with nothing after it, a 200 does not.
    if (answers_head) continue;
    if (*content_length > replies.size()) return "a reply body cut short";
    replies.remove_prefix(static_cast<std::size_t>(*content_length));
  }
  return {};
}

// A new checker for each call, so no compression state or streams carry over.
std::string http2_replies_violation(std::string_view replies) { return Http2ReplyChecker().check(replies); }

}  // namespace zelvora::testing
