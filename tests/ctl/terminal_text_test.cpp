// Log lines made safe for a terminal, and colours only when asked for.

#include "ctl/terminal_text.hpp"

#include <gtest/gtest.h>

namespace zelvora::ctl {
namespace {

TEST(TerminalText, ControlCharactersAreWrittenOut) {
  const struct {
    std::string line;
    std::string shown;
  } cases[] = {
      {"plain text, tabs\tand \\ stay", "plain text, tabs\tand \\ stay"},
      {"\x1b[2J\x1b[Hcleared", "\\e[2J\\e[Hcleared"},
      {"progress 10%\rprogress 99%", "progress 10%\\rprogress 99%"},
      {std::string("nul\0bell\a", 9) + "del\x7f", "nul\\x00bell\\x07del\\x7f"},
      {"\xc2\x9b"
       "31m C1 CSI",
       "\\u{9b}31m C1 CSI"},
      {"\xc2\x85next line", "\\u{85}next line"},
      {"\x9b lone byte", "\\x9b lone byte"},
      {"\xff\xc3", "\\xff\\xc3"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
  };
  for (const auto& test : cases) EXPECT_EQ(escape_controls(test.line), test.shown) << test.shown;
}

// With colours off the text comes back unchanged, without even a reset sequence.
TEST(TerminalText, ColoursOnlyWhenOn) {
  EXPECT_EQ(painted(false, Colour::red, "error"), "error");
  EXPECT_EQ(painted(true, Colour::red, "error"), "\x1b[31merror\x1b[0m");
  EXPECT_EQ(painted(true, Colour::green, "ok"), "\x1b[32mok\x1b[0m");
}

}  // namespace
}  // namespace zelvora::ctl
