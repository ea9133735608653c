// UTF-8 well-formedness and cutting between characters.

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"

namespace zelvora {
namespace {

TEST(Utf8, ValidatesLikeTheStandard) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii, long enough for the eight-byte path", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac euro", true},
      {"\xf0\x9f\x98\x80 emoji", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xee\x80\x80", true},       // U+E000
      {"\xc3", false},              // truncated
      {"abcdefgh\xe2\x82", false},  // truncated after the fast path
      {"\x80", false},              // lone continuation
      {"\xc0\xaf", false},          // overlong "/"
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"ok\xc3\x28", false},  // bad continuation
      {std::string("nul\0inside", 10), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, CutsBeforeAnUnfinishedCharacter) {
  struct Case {
    std::string bytes;
    std::size_t limit;
    std::size_t cut;
  };
  const Case cases[] = {
      {"abcdef", 3, 3},
      {"ab\xc3\xa9z", 3, 2},         // inside a two-byte character
      {"ab\xc3\xa9z", 4, 4},         // right after it
      {"a\xf0\x9f\x98\x80z", 2, 1},  // after the lead byte of four
      {"a\xf0\x9f\x98\x80z", 4, 1},  // before its last byte
      {"a\x80\x80\x80\x80z", 5, 5},  // not UTF-8 here: no better cut
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_cut_before(c.bytes, c.limit), c.cut) << testing::PrintToString(c.bytes);
}

TEST(Utf8, ReplacesEachIllFormedByte) {
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string bytes;
    std::string replaced;
  };
  const Case cases[] = {
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},  // well-formed: unchanged
      {"a\x80z", "a" + R + "z"},
      {"\xc3", R},                  // truncated at the end
      {"\xc3(", R + "("},           // bad continuation: the next byte stays
      {"\xc0\xaf", R + R},          // overlong: each byte
      {"\xed\xa0\x80", R + R + R},  // surrogate
      {"\xf0\x9f\x98", R + R + R},  // cut four-byte character
      {"\xff\xc3\xa9", R + "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_ill_formed_utf8(c.bytes), c.replaced) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace zelvora
