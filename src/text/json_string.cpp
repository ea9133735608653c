/*
 * Writes bytes as a quoted JSON string in one pass: json_string reserves a buffer and hands it to
 * append_json_string, which escapes quotes, backslashes and bytes below 0x20 and consults
 * short_escape for the latter.
 */
#include "text/json_string.hpp"

namespace zelvora::text {
namespace {

// The two-character escape JSON has for `c`, or 0.
char short_escape(char c) noexcept {
  switch (c) {
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, JsonControls controls) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for controls without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20U) {
      out += c;
    } else if (const char letter = short_escape(c); letter != 0 && controls == JsonControls::short_forms) {
      out += '\\';
      out += letter;
    } else {
      out += "\\u00";
      out += HEX[byte >> 4U];
      out += HEX[byte & 0xFU];
    }
  }
  out += '"';
}

std::string json_string(std::string_view text, JsonControls controls) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text, controls);
  return out;
}

}  // namespace zelvora::text
