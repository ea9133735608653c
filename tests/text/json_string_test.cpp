// The JSON string writer: quotation mark and backslash always escaped,
// control characters in the spelling asked for, everything else as it is.

#include <gtest/gtest.h>

#include <string>

#include "text/json_string.hpp"

namespace zelvora::text {
namespace {

TEST(JsonString, EscapesQuotesBackslashesAndControlsInTheSpellingAskedFor) {
  struct Case {
    std::string text;
    std::string short_forms;
    std::string unicode_escapes;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"/usr/bin/child", R"("/usr/bin/child")", R"("/usr/bin/child")"},
      {"/q\"uote\\back", R"("/q\"uote\\back")", R"("/q\"uote\\back")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\u0008\u000c\u000a\u000d\u0009")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      // DEL, UTF-8 and bytes that are not UTF-8 pass through.
      {"\x7f caf\xc3\xa9 \xff", "\"\x7f caf\xc3\xa9 \xff\"", "\"\x7f caf\xc3\xa9 \xff\""},
      {"$HOME 'x' `y`", R"("$HOME 'x' `y`")", R"("$HOME 'x' `y`")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(json_string(c.text), c.short_forms);
    EXPECT_EQ(json_string(c.text, JsonControls::unicode_escapes), c.unicode_escapes);
  }
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "path=";
  append_json_string(out, "a\nb");
  EXPECT_EQ(out, R"(path="a\nb")");
}

}  // namespace
}  // namespace zelvora::text
