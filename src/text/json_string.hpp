#pragma once
// JSON string literals for output meant for scripts.
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace zelvora::json {

// Appends `text` as a JSON string literal, quotes included: '"' and '\'
// escaped, control characters as \n, \r, \t or \u00XX, everything else as it
// is. Bytes that are not well-formed UTF-8 each become U+FFFD, so the output
// is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

inline std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace zelvora::json
