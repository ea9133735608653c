// check_start_content_type: whether a start request's Content-Type lets its
// body be read as JSON. The value is parsed as a media type
// (type "/" subtype *( ";" parameter )) and its type and subtype, the subtype
// cut before a "+suffix", compared with application/json.
// Pure function; safe to call from any thread.

#include <cstddef>

#include "start_body/start_params.hpp"

namespace zelvora {

namespace {

bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    // The token characters as one list.
    // clang-format off
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      // clang-format on
      return true;
    default: return false;
  }
}

// Header values are visible ASCII and tab only.
bool is_header_text(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// Inside a quoted parameter value: anything but controls (tab included).
bool is_quoted_char(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 31 && byte != 127;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Parameters after the ";" at `semicolon`: each is optional spaces, a name,
// "=" and a token or a quoted string (then optional spaces), separated by
// ";". A trailing ";" and an empty last value are accepted.
bool parameters_parse(std::string_view s, std::size_t semicolon) noexcept {
  const std::size_t n = s.size();
  std::size_t i = semicolon + 1;
  while (i < n) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t name_start = i;
    while (i < n && is_token_char(s[i])) ++i;
    if (i == n || s[i] != '=' || i == name_start) return false;
    ++i;
    if (i < n && s[i] == '"') {
      // No escapes; the closing quotation mark cannot be the first character.
      const std::size_t content_start = ++i;
      while (i < n && !(s[i] == '"' && i > content_start)) {
        if (!is_quoted_char(s[i])) return false;
        ++i;
      }
      if (i == n) return false;
      ++i;
      while (i < n && s[i] == ' ') ++i;
    } else {
      const std::size_t value_start = i;
      while (i < n && is_token_char(s[i])) ++i;
      if (i < n && i == value_start) return false;
    }
    if (i == n) return true;
    if (s[i] != ';') return false;
    ++i;
  }
  return true;
}

}  // namespace

bool check_start_content_type(std::optional<std::string_view> first_content_type) {
  if (!first_content_type) return true;  // the body is taken to be JSON
  const std::string_view s = *first_content_type;
  if (!is_header_text(s) || s == "*/*") return false;

  std::size_t i = 0;
  while (i < s.size() && is_token_char(s[i])) ++i;
  if (i == 0 || i == s.size() || s[i] != '/') return false;
  const std::string_view type = s.substr(0, i);

  const std::size_t subtype_start = ++i;
  std::size_t subtype_end = std::string_view::npos;
  std::size_t last_plus = std::string_view::npos;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && i > subtype_start) {
      last_plus = i;
    } else if (c == ';' && i > subtype_start) {
      subtype_end = i;
      if (!parameters_parse(s, i)) return false;
      break;
    } else if (!is_token_char(c)) {
      return false;
    }
  }
  if (subtype_end == std::string_view::npos) subtype_end = s.size();
  if (last_plus != std::string_view::npos) subtype_end = last_plus;
  const std::string_view subtype = s.substr(subtype_start, subtype_end - subtype_start);
  return equals_ignoring_case(type, "application") && equals_ignoring_case(subtype, "json");
}

}  // namespace zelvora
