// Well-formedness of UTF-8 (Unicode, table 3-7), with an ASCII fast path.
// Thread safety: stateless.

#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zelvora {
namespace {

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0U) == 0x80U; }

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= size) {
      std::uint64_t word = 0;
      // memcpy reads the word at any alignment, which a pointer cast would not allow.
      std::memcpy(&word, bytes + i, sizeof word);
      // The mask tests the top bit of all eight bytes; one non-ASCII byte sends the current
      // character through the checks below, and the next round tries eight again.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Only the second byte has a range that depends on the lead: E0 80 80 would spell U+0000 in
    // three bytes, and the raised low bound rejects it.
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (size - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (!is_continuation(bytes[i + k])) return false;
    }
    i += length;
  }
  return true;
}

std::size_t utf8_cut_before(std::string_view text, std::size_t limit) noexcept {
  std::size_t cut = limit;
  while (cut > 0 && limit - cut < 3 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  // For the bytes 61 E2 82 AC and a limit of 3, the walk passes AC and 82, stops at E2 and returns
  // 1.
  return (cut == 0 || is_continuation(static_cast<unsigned char>(text[cut]))) ? limit : cut;
}

std::string replace_ill_formed_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // The longest well-formed sequence that starts here, if any.
    std::size_t length = 0;
    // Shortest first works because no proper prefix of a multi-byte character is valid, so the
    // first match is exactly one character.
    for (std::size_t candidate = 1; candidate <= 4 && at + candidate <= text.size(); ++candidate) {
      if (is_valid_utf8(text.substr(at, candidate))) {
        length = candidate;
        break;
      }
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Advancing one byte gives each bad byte its own mark: a lone E2 82 becomes two.
      ++at;
    } else {
      out += text.substr(at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace zelvora
