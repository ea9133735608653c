// How "invalid type" errors write floating-point numbers and strings.

#include <gtest/gtest.h>

#include <string>

#include "start_body/value_description.hpp"

namespace zelvora::json {
namespace {

// The size of the value picks the form: 0.0000123 and 9007199254740992.0 are still written
// plainly, while 0.00000123 and 12345678901234567.0 get an exponent. Plain whole numbers keep
// ".0".
TEST(WriteFloat, ShortestDigitsInPlainOrExponentForm) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already
  // 9007199254740992 before write_float sees it.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {-1.5, "-1.5"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {1e21, "1e21"},
      {0.000123, "0.000123"},
      {0.0000123, "0.0000123"},
      {0.00000123, "1.23e-6"},
      {1.5e-5, "0.000015"},
      {1.5e-6, "1.5e-6"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {4.9406564584124654e-324, "5e-324"},
      {0.3, "0.3"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(write_float(value), text) << text;
}

TEST(DescribeString, EscapesControlsAndInvisibleCharacters) {
  EXPECT_EQ(describe_string(""), R"(string "")");
  EXPECT_EQ(describe_string("it's"), R"(string "it's")");
  // The length of 4 is needed because the text starts with a NUL, where a plain C string would
  // end. NUL has its own short form; the others get lower-case hex without leading zeros.
  EXPECT_EQ(describe_string(std::string("\0\x01\x1F\x7F", 4)), R"(string "\0\u{1}\u{1f}\u{7f}")");
  EXPECT_EQ(describe_string("\xC2\x85\xC2\xAD"), R"(string "\u{85}\u{ad}")");
  // A combining mark is escaped; the precomposed letter is not.
  EXPECT_EQ(describe_string("e\xCC\x81 \xC3\xA9"), "string \"e\\u{301} \xC3\xA9\"");
  EXPECT_EQ(describe_string("\xE2\x80\x8B\xEF\xBB\xBF\xEE\x80\x80"), R"(string "\u{200b}\u{feff}\u{e000}")");
  // The emoji stays as it is, while U+E0001 and U+10FFFF are escaped.
  EXPECT_EQ(describe_string("\xF0\x9F\x98\x80\xF3\xA0\x80\x81\xF4\x8F\xBF\xBF"),
            "string \"\xF0\x9F\x98\x80\\u{e0001}\\u{10ffff}\"");
}

// The type held decides the wording, so 2.0 stays a floating point although it is whole. The first
// value is the largest 64-bit unsigned one, too big for a signed integer.
TEST(DescribeNumber, IntegersAsTheyAreFloatsWithAPoint) {
  EXPECT_EQ(describe_number(Number{std::uint64_t{18446744073709551615U}}), "integer `18446744073709551615`");
  EXPECT_EQ(describe_number(Number{std::int64_t{-5}}), "integer `-5`");
  EXPECT_EQ(describe_number(Number{2.0}), "floating point `2.0`");
}

}  // namespace
}  // namespace zelvora::json
