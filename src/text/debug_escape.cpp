#include "text/debug_escape.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "text/json_utf8.hpp"
#include "text/utf8.hpp"

namespace zelvora::text {
namespace {

// The byte count of the UTF-8 character at text[at], or 1 when the bytes
// there do not form one (the byte then stands for itself).
std::size_t character_length(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0xC0U ? 1 : lead < 0xE0U ? 2 : lead < 0xF0U ? 3 : 4;
  if (length == 1 || at + length > text.size()) return 1;
  return is_valid_utf8(text.substr(at, length)) ? length : 1;
}

// The two-character form of `code_point`, or 0.
char short_form(char32_t code_point) noexcept {
  switch (code_point) {
    case U'\0': return '0';
    case U'\t': return 't';
    case U'\r': return 'r';
    case U'\n': return 'n';
    case U'\\': return '\\';
    case U'"': return '"';
    default: return 0;
  }
}

// `code_point` is the byte itself when `not_utf8`.
bool is_escaped(char32_t code_point, bool not_utf8, DebugEscapes escapes) noexcept {
  if (escapes == DebugEscapes::ascii_controls) return code_point < 0x20U || code_point == 0x7FU;
  return not_utf8 || is_shown_as_unicode_escape(code_point);
}

}  // namespace

void append_debug_escaped(std::string& out, std::string_view text, DebugEscapes escapes) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = character_length(text, at);
    std::size_t decoded_length = 1;
    const char32_t code_point =
        length == 1 ? static_cast<unsigned char>(text[at]) : json::decode_utf8(text, at, decoded_length);
    const bool not_utf8 = code_point >= 0x80U && length == 1;
    if (const char letter = short_form(code_point); letter != 0) {
      out += '\\';
      out += letter;
    } else if (is_escaped(code_point, not_utf8, escapes)) {
      std::array<char, 8> hex{};
      const auto written =
          std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<std::uint32_t>(code_point), 16);
      out += "\\u{";
      out.append(hex.data(), written.ptr);
      out += '}';
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
}

}  // namespace zelvora::text
