// JsonReader: the cursor, error positions and strings. Numbers are in
// json_number.cpp, skipping whole values in json_skip.cpp.
// Thread safety: see json_reader.hpp.

#include "start_body/json_reader.hpp"

#include <algorithm>

#include "text/json_utf8.hpp"
#include "text/utf8.hpp"

namespace zelvora::json {

namespace {

// Bytes that end a run of plain string content.
bool ends_plain_run(char c) noexcept {
  // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
  // characters. The cast keeps multi-byte UTF-8 text inside the run.
  const auto byte = static_cast<unsigned char>(c);
  return byte == '"' || byte == '\\' || byte < 0x20;
}

// Returns 0 to 15, or -1 for a character that is not a hexadecimal digit.
int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_trailing_surrogate(std::uint16_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool is_leading_surrogate(std::uint16_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

std::string format_failure(std::string_view input, const Failure& failure) {
  const std::string_view before = input.substr(0, failure.position);
  const auto line_feeds = std::count(before.begin(), before.end(), '\n');
  const std::size_t last_line_feed = before.rfind('\n');
  const std::size_t column =
      last_line_feed == std::string_view::npos ? before.size() : before.size() - last_line_feed - 1;
  std::string text = failure.message;
  text += " at line ";
  text += std::to_string(line_feeds + 1);
  text += " column ";
  text += std::to_string(column);
  return text;
}

// The constant false result lets callers record and leave in one statement, "return fail(...)". A
// second call would overwrite the first failure, so callers must pass false straight up.
bool JsonReader::fail(std::string_view message, std::size_t position) {
  failure_.message.assign(message);
  failure_.position = position;
  return false;
}

// The cursor does not move. The clamp keeps the position within what format_failure can slice.
bool JsonReader::fail_at_next(std::string_view message) { return fail(message, std::min(pos_ + 1, input_.size())); }

// Plain bytes are appended a run at a time and escapes one by one, so `out` holds a partial string
// after a failure.
bool JsonReader::read_string(std::string& out) {
  out.clear();
  std::size_t run_start = pos_;
  for (;;) {
    while (pos_ < input_.size() && !ends_plain_run(input_[pos_])) ++pos_;
    if (pos_ == input_.size()) return fail(EOF_STRING, pos_);
    const char stop = input_[pos_];
    out.append(input_.substr(run_start, pos_ - run_start));
    ++pos_;
    if (stop == '"') {
      // Checked once the whole string is known, so the position is just
      // after its closing quotation mark.
      if (!is_valid_utf8(out)) return fail(INVALID_CODE_POINT, pos_);
      return true;
    }
    // A run ends only at a quotation mark, a backslash or a control character, so what is left
    // here is a control character.
    if (stop != '\\') return fail(CONTROL_CHARACTER, pos_);
    if (!read_escape(out)) return false;
    // The escape has appended its own decoded text. The next run must start after it, or its raw
    // characters would be copied too.
    run_start = pos_;
  }
}

bool JsonReader::read_escape(std::string& out) {
  if (pos_ == input_.size()) return fail(EOF_STRING, pos_);
  switch (input_[pos_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': return read_unicode_escape(out);
    default: return fail(INVALID_ESCAPE, pos_);
  }
}

bool JsonReader::read_unicode_escape(std::string& out) {
  std::uint16_t unit = 0;
  if (!read_hex4(unit)) return false;
  // A trailing surrogate that comes first has no partner, and encoding it would put invalid UTF-8
  // in the string.
  if (is_trailing_surrogate(unit)) return fail(LONE_LEADING_SURROGATE, pos_);
  if (!is_leading_surrogate(unit)) {
    append_utf8(out, unit);
    return true;
  }
  // A leading surrogate must be followed at once by \u and a trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (pos_ == input_.size()) return fail(EOF_STRING, pos_);
    if (input_[pos_++] != expected) return fail(UNEXPECTED_END_OF_HEX_ESCAPE, pos_);
  }
  std::uint16_t trailing = 0;
  if (!read_hex4(trailing)) return false;
  if (!is_trailing_surrogate(trailing)) return fail(LONE_LEADING_SURROGATE, pos_);
  const auto high = static_cast<char32_t>(unit - 0xD800U);
  const auto low = static_cast<char32_t>(trailing - 0xDC00U);
  append_utf8(out, 0x10000U + (high << 10U) + low);
  return true;
}

bool JsonReader::read_hex4(std::uint16_t& out) {
  // The cursor never passes the end, so the subtraction cannot wrap. With fewer than four bytes
  // left the error is the end of the string, even if one of those bytes is not hexadecimal.
  if (input_.size() - pos_ < 4) {
    pos_ = input_.size();
    return fail(EOF_STRING, pos_);
  }
  unsigned value = 0;
  bool all_hex = true;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(input_[pos_ + i]);
    if (digit < 0) all_hex = false;
    // A wrong digit counts as 0 to keep -1 out of the unsigned sum. The value is then discarded
    // through `all_hex`.
    value = value * 16U + static_cast<unsigned>(std::max(digit, 0));
  }
  // Reported after all four characters, whichever of them was wrong.
  pos_ += 4;
  if (!all_hex) return fail(INVALID_ESCAPE, pos_);
  out = static_cast<std::uint16_t>(value);
  return true;
}

// Stops at the first byte that differs and reports just after it. What follows the literal is left
// to the caller, so "nullx" passes here.
bool JsonReader::read_literal_rest(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == input_.size()) return fail(EOF_VALUE, pos_);
    if (input_[pos_++] != expected) return fail(EXPECTED_IDENT, pos_);
  }
  return true;
}

// Finds the end of the string as read_string does, but stores nothing and does not check for valid
// UTF-8. A skipped string can therefore hold bytes that read_string would refuse.
bool JsonReader::skip_string() {
  for (;;) {
    while (pos_ < input_.size() && !ends_plain_run(input_[pos_])) ++pos_;
    if (pos_ == input_.size()) return fail(EOF_STRING, pos_);
    const char stop = input_[pos_++];
    if (stop == '"') return true;
    if (stop != '\\') return fail(CONTROL_CHARACTER, pos_);
    if (!skip_escape()) return false;
  }
}

bool JsonReader::skip_escape() {
  // An input ending right after the backslash is an unfinished string, not an invalid escape.
  if (pos_ == input_.size()) return fail(EOF_STRING, pos_);
  switch (input_[pos_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    case 'u': {
      // Only the four hexadecimal digits are checked: surrogates in skipped
      // strings are left unpaired without complaint.
      std::uint16_t ignored = 0;
      return read_hex4(ignored);
    }
    default: return fail(INVALID_ESCAPE, pos_);
  }
}

}  // namespace zelvora::json
