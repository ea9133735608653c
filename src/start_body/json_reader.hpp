#pragma once
// A forward-only JSON cursor over one in-memory buffer, with the syntax
// messages and error positions of the start body decoder. It reads strings,
// literals and numbers, and skips whole values of any nesting depth with an
// explicit stack (never recursion).
//
// Every operation that can fail returns false and records the first failure:
// its message and the byte offset it is reported at. Once failed, a reader
// is not used again.
//
// Thread safety: a JsonReader is used by one thread; it reads but never
// changes the buffer it was given, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelvora::json {

// Syntax messages, exactly as a client reads them.
inline constexpr std::string_view EOF_LIST = "EOF while parsing a list";
inline constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
inline constexpr std::string_view EOF_STRING = "EOF while parsing a string";
inline constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
inline constexpr std::string_view EXPECTED_COLON = "expected `:`";
inline constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
inline constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
inline constexpr std::string_view EXPECTED_IDENT = "expected ident";
inline constexpr std::string_view EXPECTED_VALUE = "expected value";
inline constexpr std::string_view INVALID_ESCAPE = "invalid escape";
inline constexpr std::string_view INVALID_NUMBER = "invalid number";
inline constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
inline constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
inline constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view KEY_MUST_BE_A_STRING = "key must be a string";
inline constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr std::string_view UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";

// A number read in full: unsigned below 2^64, negative down to -2^63, or
// else the nearest double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

struct Failure {
  std::string message;
  std::size_t position = 0;  // byte offset the message is reported at
};

// "<message> at line L column C": L counts line feeds before `position`,
// C counts the bytes since the last of them.
std::string format_failure(std::string_view input, const Failure& failure);

class JsonReader {
 public:
  explicit JsonReader(std::string_view input) noexcept : input_(input) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  std::size_t position() const noexcept { return pos_; }
  std::size_t size() const noexcept { return input_.size(); }
  std::string_view input() const noexcept { return input_; }
  const Failure& failure() const noexcept { return failure_; }

  // Skips space, tab, line feed and carriage return; returns the next byte
  // without consuming it, or nullopt at the end of the input.
  // Inline: it runs once or twice for every structural byte.
  std::optional<char> peek_after_whitespace() noexcept {
    while (pos_ < input_.size()) {
      const char c = input_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++pos_;
    }
    return std::nullopt;
  }
  void advance() noexcept { ++pos_; }

  // Record a failure and return false. `fail_at_next` reports one past the
  // byte at the cursor (the byte that could not be accepted), or the input
  // length at the end.
  bool fail(std::string_view message, std::size_t position);
  bool fail_at_next(std::string_view message);

  // Reads a string whose opening quotation mark was consumed: escapes
  // decoded, surrogate escapes paired, the result valid UTF-8.
  bool read_string(std::string& out);
  // Reads the rest of a literal whose first letter was consumed ("ull").
  bool read_literal_rest(std::string_view rest);
  // Reads a number starting at the cursor ("-" or a digit) to its end.
  bool read_number(Number& out);
  // Skips one value of any kind and depth, checking its syntax only.
  bool skip_value();

 private:
  bool read_escape(std::string& out);
  bool read_unicode_escape(std::string& out);
  bool read_hex4(std::uint16_t& out);
  bool skip_string();
  bool skip_escape();
  bool skip_number();
  // The integer part of a number: "0", or a non-zero digit and more digits.
  // Fails with `at_end` when the input ends before it.
  bool scan_integer_part(std::string_view at_end);
  bool skip_member_name_and_colon();

  std::string_view input_;
  std::size_t pos_ = 0;
  Failure failure_;
};

}  // namespace zelvora::json
