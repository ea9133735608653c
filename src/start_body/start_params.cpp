// decode_start_params: the StartParams body, as an object with the members
// "path" and "arg" (others skipped) or as an array of two strings, decoded in
// one pass over the buffer with the error text a client reads.
// Pure function; safe to call from any thread.

#include "start_body/start_params.hpp"

#include <optional>
#include <string>

#include "start_body/json_reader.hpp"
#include "start_body/value_description.hpp"

namespace zelvora {

namespace {

using json::JsonReader;

// These two complete the "expected ..." part of the type error, so they are text a client sees.
constexpr std::string_view WHOLE_BODY = "struct StartParams";
constexpr std::string_view FIELD_VALUE = "a string";

// Decodes one body, once. The methods return false as soon as the reader has recorded a failure,
// and each caller passes it up unchanged, so the first error is the one reported.
class StartParamsDecoder {
 public:
  explicit StartParamsDecoder(std::string_view body) : reader_(body) {}

  std::variant<StartParams, std::string> decode() {
    // The members are moved out, so a second call would not give the same result. On failure,
    // anything already stored in `params_` is dropped and only the error text is returned.
    if (decode_body()) return std::move(params_);
    return json::format_failure(reader_.input(), reader_.failure());
  }

 private:
  bool decode_body() {
    const std::optional<char> next = reader_.peek_after_whitespace();
    if (!next) return reader_.fail(json::EOF_VALUE, reader_.position());
    if (*next == '{') {
      if (!decode_object()) return false;
    } else if (*next == '[') {
      if (!decode_array()) return false;
    } else {
      return fail_invalid_type(WHOLE_BODY);
    }
    // Only whitespace may follow the value: "{...} x" fails one past the "x".
    if (reader_.peek_after_whitespace()) return reader_.fail_at_next(json::TRAILING_CHARACTERS);
    return true;
  }

  bool decode_object() {
    reader_.advance();  // {
    // Optionals tell a missing member from one given as an empty string, and also reveal a
    // repeated name.
    std::optional<std::string> path;
    std::optional<std::string> arg;
    std::string name;
    // The first pass expects a name or "}", later ones "," or "}". An empty object leaves the loop
    // at once and fails below for its missing `path`.
    for (bool first = true;; first = false) {
      std::optional<char> next = reader_.peek_after_whitespace();
      if (!next) return reader_.fail(json::EOF_OBJECT, reader_.position());
      if (*next == '}') break;
      if (!first) {
        if (*next != ',') return reader_.fail_at_next(json::EXPECTED_OBJECT_COMMA_OR_END);
        reader_.advance();
        next = reader_.peek_after_whitespace();
        // After a comma the end of the input is reported as a missing value. Before the comma it
        // is an unfinished object.
        if (!next) return reader_.fail(json::EOF_VALUE, reader_.position());
        if (*next == '}') return reader_.fail_at_next(json::TRAILING_COMMA);
      }
      if (*next != '"') return reader_.fail_at_next(json::KEY_MUST_BE_A_STRING);
      reader_.advance();
      if (!reader_.read_string(name)) return false;

      std::optional<std::string>* field = name == "path" ? &path : name == "arg" ? &arg : nullptr;
      // Checked before the colon and value are read, so a duplicate is reported ahead of any error
      // in its value.
      if (field != nullptr && field->has_value()) return fail_duplicate(name);

      next = reader_.peek_after_whitespace();
      if (!next) return reader_.fail(json::EOF_OBJECT, reader_.position());
      if (*next != ':') return reader_.fail_at_next(json::EXPECTED_COLON);
      reader_.advance();

      if (field == nullptr) {
        if (!reader_.skip_value()) return false;
      } else if (!read_string_field(field->emplace())) {
        return false;
      }
    }
    reader_.advance();  // }
    // When both are missing, `path` is the one reported. The position is just after the closing
    // brace.
    if (!path) return reader_.fail("missing field `path`", reader_.position());
    if (!arg) return reader_.fail("missing field `arg`", reader_.position());
    params_.path = std::move(*path);
    params_.arg = std::move(*arg);
    return true;
  }

  bool decode_array() {
    reader_.advance();  // [
    // The order of this array is the wire order: first `path`, then `arg`.
    std::string* const fields[] = {&params_.path, &params_.arg};
    for (std::size_t read = 0; read < 2; ++read) {
      std::optional<char> next = reader_.peek_after_whitespace();
      if (!next) return reader_.fail(json::EOF_LIST, reader_.position());
      // The array closed too early: "[]" reports length 0 and ["a"] length 1, just after the
      // bracket.
      if (*next == ']') {
        reader_.advance();
        return reader_.fail("invalid length " + std::to_string(read) + ", expected struct StartParams with 2 elements",
                            reader_.position());
      }
      if (read > 0) {
        if (*next != ',') return reader_.fail_at_next(json::EXPECTED_LIST_COMMA_OR_END);
        reader_.advance();
        next = reader_.peek_after_whitespace();
        if (!next) return reader_.fail(json::EOF_VALUE, reader_.position());
        if (*next == ']') return reader_.fail_at_next(json::TRAILING_COMMA);
      }
      if (!read_string_field(*fields[read])) return false;
    }
    const std::optional<char> next = reader_.peek_after_whitespace();
    if (!next) return reader_.fail(json::EOF_LIST, reader_.position());
    if (*next == ']') {
      reader_.advance();
      return true;
    }
    // With both strings read, "," then "]" is a trailing comma, and a third element counts as
    // trailing characters. For ["a","b","c"] the cursor stops at offset 9, the quotation mark of
    // "c", and the error is at 10.
    if (*next == ',') {
      reader_.advance();
      if (reader_.peek_after_whitespace() == ']') return reader_.fail_at_next(json::TRAILING_COMMA);
    }
    return reader_.fail_at_next(json::TRAILING_CHARACTERS);
  }

  // A field value: a string, or the type error for what stands there.
  bool read_string_field(std::string& out) {
    // Skips the whitespace before the value, so fail_invalid_type finds the cursor on its first
    // byte.
    const std::optional<char> next = reader_.peek_after_whitespace();
    if (!next) return reader_.fail(json::EOF_VALUE, reader_.position());
    if (*next != '"') return fail_invalid_type(FIELD_VALUE);
    reader_.advance();
    return reader_.read_string(out);
  }

  // Reads the value at the cursor in full and fails with the type error
  // that describes it. Brackets are described unread.
  bool fail_invalid_type(std::string_view expected) {
    // Read without a bounds check: callers have just peeked a byte here.
    const char next = reader_.input()[reader_.position()];
    std::string found;
    switch (next) {
      case 'n':
        reader_.advance();
        // A misspelt literal such as "nul!" fails with its syntax error, not with a type error.
        // Bad strings and numbers below do the same.
        if (!reader_.read_literal_rest("ull")) return false;
        found = "null";
        break;
      case 't':
        reader_.advance();
        if (!reader_.read_literal_rest("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        reader_.advance();
        if (!reader_.read_literal_rest("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        reader_.advance();
        std::string text;
        if (!reader_.read_string(text)) return false;
        found = json::describe_string(text);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        if (next != '-' && (next < '0' || next > '9')) return reader_.fail_at_next(json::EXPECTED_VALUE);
        json::Number number;
        if (!reader_.read_number(number)) return false;
        found = json::describe_number(number);
        break;
      }
    }
    return reader_.fail("invalid type: " + found + ", expected " + std::string(expected), reader_.position());
  }

  // Reported after the repeated name, and after any whitespace and a "}"
  // that directly follow it.
  // Reported just after the repeated name, or just after the "}" when only
  // whitespace and "}" follow it.
  bool fail_duplicate(const std::string& name) {
    // Saved first because peeking moves the cursor over whitespace. If no "}" follows, the error
    // must still point just after the name.
    const std::size_t after_name = reader_.position();
    std::size_t at = after_name;
    if (reader_.peek_after_whitespace() == '}') {
      reader_.advance();
      at = reader_.position();
    }
    return reader_.fail("duplicate field `" + name + "`", at);
  }

  // Holds a view of the body, not a copy, so the body must outlive the decoder.
  JsonReader reader_;
  StartParams params_;
};

}  // namespace

// The decoder lives only for this call. The result owns its strings, so the body may be released
// afterwards.
std::variant<StartParams, std::string> decode_start_params(std::string_view body) {
  return StartParamsDecoder(body).decode();
}

}  // namespace zelvora
