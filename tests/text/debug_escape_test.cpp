// The debug escaper: the same short forms for both sets, \u{h} for the code
// points the set picks, and bytes that are not UTF-8 left alone by the
// system-message set.

#include <gtest/gtest.h>

#include <string>

#include "text/debug_escape.hpp"

namespace zelvora::text {
namespace {

std::string escaped(const std::string& text, DebugEscapes escapes) {
  std::string out;
  append_debug_escaped(out, text, escapes);
  return out;
}

TEST(DebugEscape, WritesEachSetsCodePointsAsUnicodeEscapes) {
  struct Case {
    std::string text;
    std::string ascii_controls;
    std::string invisible;
  };
  const Case cases[] = {
      {"", "", ""},
      {"say \"hi\" at C:\\x", R"(say \"hi\" at C:\\x)", R"(say \"hi\" at C:\\x)"},
      {std::string("\0\t\r\n", 4), R"(\0\t\r\n)", R"(\0\t\r\n)"},
      {"\x01\x1f\x7f", R"(\u{1}\u{1f}\u{7f})", R"(\u{1}\u{1f}\u{7f})"},
      // C1 control, soft hyphen, combining acute, zero-width space, private use.
      {"\xc2\x85\xc2\xad"
       "e\xcc\x81\xe2\x80\x8b\xee\x80\x80",
       "\xc2\x85\xc2\xad"
       "e\xcc\x81\xe2\x80\x8b\xee\x80\x80",
       R"(\u{85}\u{ad}e\u{301}\u{200b}\u{e000})"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      // Not UTF-8: a stray continuation byte, a truncated sequence, an invalid lead.
      {"a\x85 \xe2\x80 \xff", "a\x85 \xe2\x80 \xff", R"(a\u{85} \u{e2}\u{80} \u{ff})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(escaped(c.text, DebugEscapes::ascii_controls), c.ascii_controls);
    EXPECT_EQ(escaped(c.text, DebugEscapes::invisible), c.invisible);
  }
}

}  // namespace
}  // namespace zelvora::text
