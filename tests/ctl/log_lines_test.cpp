// The lines of a logs reply, and which lines of a reply are new.

#include "ctl/log_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvora::ctl {
namespace {

using Lines = std::vector<std::string>;

TEST(LogLines, SplitsOneLineAndOneEmptyLinePerEntry) {
  const struct {
    std::string body;
    std::optional<Lines> lines;
  } cases[] = {
      {"", Lines{}},
      {"x\n", Lines{"x"}},
      {"a\n\nb\n", Lines{"a", "b"}},
      // An empty captured line is an entry too.
      {"\n", Lines{""}},
      {"a\n\n\n\nb\n", Lines{"a", "", "b"}},
      {"\n\n\n", Lines{"", ""}},
      // A carriage return inside a line stays.
      {"one\r\n\ntwo\r\r\n", Lines{"one\r", "two\r\r"}},
      // Not in the form: an entry without its line feed, entries not
      // separated, a separator with nothing after it.
      {"x", std::nullopt},
      {"a\n\nb", std::nullopt},
      {"a\nb\n", std::nullopt},
      {"a\n\n", std::nullopt},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(split_log_body(test.body), test.lines) << testing::PrintToString(test.body);
  }
}

Lines numbered(int first, int last) {
  Lines lines;
  for (int number = first; number <= last; ++number) lines.push_back("line " + std::to_string(number));
  return lines;
}

TEST(LogLines, NewLinesOfAReply) {
  constexpr std::size_t CAPACITY = 5;
  const struct {
    std::string title;
    Lines previous;
    Lines current;
    std::size_t start;
  } cases[] = {
      {"first reply", {}, {"a", "b"}, 0},
      {"nothing new", {"a", "b"}, {"a", "b"}, 2},
      {"grew", {"a", "b"}, {"a", "b", "c"}, 2},
      // Until the log is full, repeats are told apart by position.
      {"the same line again", {"a"}, {"a", "a"}, 1},
      {"the same two lines again", {"a", "b"}, {"a", "b", "a", "b"}, 2},
      {"started over", {"a", "b", "c"}, {"x"}, 0},
      {"started over with the last line seen", {"a", "b", "c"}, {"c"}, 0},
      {"started over with the first lines seen", {"a", "b", "c"}, {"a", "b"}, 0},
      // Filling up: the oldest lines go.
      {"filled past its size", numbered(1, 4), numbered(3, 7), 2},
      {"full, one new line", numbered(1, 5), numbered(2, 6), 4},
      {"full, four new lines", numbered(1, 5), numbered(5, 9), 1},
      {"full, as many new lines as it holds", numbered(1, 5), numbered(6, 10), 0},
      {"full, more new lines than it holds", numbered(1, 5), numbered(8, 12), 0},
      {"full, unchanged", numbered(1, 5), numbered(1, 5), 5},
      // What the overlap cannot tell apart: a new line that repeats the one
      // it pushed out looks like a log that did not change.
      {"full of one line, one more of it", {"a", "a", "a", "a", "a"}, {"a", "a", "a", "a", "a"}, 5},
      {"full, a repeat of the run", {"a", "b", "a", "b", "a"}, {"a", "b", "a", "b", "a"}, 5},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(new_lines_start(test.previous, test.current, CAPACITY), test.start) << test.title;
  }
}

}  // namespace
}  // namespace zelvora::ctl
