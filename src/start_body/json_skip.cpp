// JsonReader: skipping one value of any kind. Nesting is tracked on an
// explicit stack of open brackets, so depth costs memory, never recursion.
// Thread safety: see json_reader.hpp.

#include <string>

#include "start_body/json_reader.hpp"

namespace zelvora::json {

namespace {

char closer_of(char open) noexcept { return open == '[' ? ']' : '}'; }

}  // namespace

bool JsonReader::skip_member_name_and_colon() {
  std::optional<char> next = peek_after_whitespace();
  if (!next) return fail(EOF_OBJECT, pos_);
  if (*next != '"') return fail_at_next(KEY_MUST_BE_A_STRING);
  advance();
  if (!skip_string()) return false;
  next = peek_after_whitespace();
  if (!next) return fail(EOF_OBJECT, pos_);
  if (*next != ':') return fail_at_next(EXPECTED_COLON);
  advance();
  return true;
}

bool JsonReader::skip_value() {
  std::string open;  // '[' or '{' for each container not yet closed, innermost last
  for (;;) {
    // A value is expected here.
    const std::optional<char> next = peek_after_whitespace();
    if (!next) return fail(EOF_VALUE, pos_);
    bool opened = false;
    switch (*next) {
      case 'n':
        advance();
        if (!read_literal_rest("ull")) return false;
        break;
      case 't':
        advance();
        if (!read_literal_rest("rue")) return false;
        break;
      case 'f':
        advance();
        if (!read_literal_rest("alse")) return false;
        break;
      case '"':
        advance();
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        advance();
        open.push_back(*next);
        opened = true;
        break;
      default:
        if (*next != '-' && (*next < '0' || *next > '9')) return fail_at_next(EXPECTED_VALUE);
        if (!skip_number()) return false;
        break;
    }

    if (opened) {
      const char kind = open.back();
      const std::optional<char> after = peek_after_whitespace();
      if (!after) return fail(kind == '[' ? EOF_LIST : EOF_OBJECT, pos_);
      if (*after != closer_of(kind)) {
        if (kind == '{' && !skip_member_name_and_colon()) return false;
        continue;  // to the first element or member value
      }
      advance();
      open.pop_back();
    }

    // A value has ended: close the containers it ends, or step past the ","
    // to the next element or member.
    for (;;) {
      if (open.empty()) return true;
      const char kind = open.back();
      const std::optional<char> after = peek_after_whitespace();
      if (!after) return fail(kind == '[' ? EOF_LIST : EOF_OBJECT, pos_);
      if (*after == ',') {
        advance();
        if (kind == '{' && !skip_member_name_and_colon()) return false;
        break;
      }
      if (*after != closer_of(kind)) {
        return fail_at_next(kind == '[' ? EXPECTED_LIST_COMMA_OR_END : EXPECTED_OBJECT_COMMA_OR_END);
      }
      advance();
      open.pop_back();
    }
  }
}

}  // namespace zelvora::json
