// The standard-error reader's line rules, driven through a real child's pipe.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hub/launch_error_text.hpp"
#include "hub/stderr_reader.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zelvora {
namespace {

// Runs the helper child with `actions` and reads its standard error to the
// end on this thread; returns the rendered log.
std::string capture(const std::string& actions) {
  std::optional<platform::CheckedFile> program = platform::open_checked_file(test::helper_child_path());
  if (!program) return "(cannot open the helper child)";
  auto launched = platform::launch_child(*program, "actions:" + actions);
  if (auto* error = std::get_if<platform::LaunchError>(&launched))
    return "(launch failed: " + launch_error_text(*error) + ")";
  platform::ChildHandles child = std::get<platform::ChildHandles>(std::move(launched));
  LogBuffer log;
  read_stderr_lines(std::move(child.stderr_read), log);
  platform::terminate_and_wait(child.process.get());
  return log.render();
}

std::string rendered(const std::vector<std::string>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i == 0 ? "" : "\n") + entries[i] + "\n";
  return text;
}

TEST(StderrReader, FollowsTheLineRules) {
  struct Case {
    const char* actions;
    std::vector<std::string> entries;
  };
  const std::string long_line(10000, 'b');
  const Case cases[] = {
      {"--stderr one\\r\\ntwo\\n", {"one", "two"}},
      {"--stderr a\\r\\r\\n", {"a\r"}},
      {"--stderr \\n", {""}},
      {"--stderr \\n\\n", {"", ""}},
      {"--stderr tail", {"tail"}},
      {"--stderr x\\r", {"x\r"}},
      {"--stderr mid\\rdle\\n", {"mid\rdle"}},
      {"--exit 0", {}},
      {"--stderr nul\\x00inside\\n", {std::string("nul\0inside", 10)}},
      {"--stderr caf\\xc3\\xa9\\n", {"caf\xc3\xa9"}},
      {"--repeat 10000 --stderr b --stderr \\n", {long_line}},
      {"--stderr first\\n --sleep 50 --stderr sec --sleep 50 --stderr ond\\n", {"first", "second"}},
      {"--stdout out\\n --stderr err\\n", {"err"}},
      {"--stderr good\\n --stderr bad\\xff\\n --stderr later\\n", {"good"}},
      {"--stderr good\\n --stderr \\xed\\xa0\\x80\\n --stderr later\\n", {"good"}},
      {"--stderr good\\n --stderr cut\\xc3", {"good"}},
  };
  for (const Case& c : cases) EXPECT_EQ(capture(c.actions), rendered(c.entries)) << c.actions;
}

TEST(StderrReader, AChildWritingAfterABadLineLivesOn) {
  // Once a line is not UTF-8 nothing more is logged, but the child must not
  // be killed for writing on: it still gets to write its pid file.
  test::TempDir dir;
  const std::string pid_file = dir.file("pid");
  EXPECT_EQ(capture("--stderr good\\n --stderr bad\\xff\\n --sleep 100 --stderr later\\n --pid-file " + pid_file),
            rendered({"good"}));
  EXPECT_FALSE(test::read_file(pid_file).empty()) << "the child died writing to standard error";
}

// Reads `bytes` written whole into a pipe before the first read, so each
// fill is exactly STDERR_READ_BUFFER_BYTES (the last one less); returns the
// rendered log, or nullopt when the pipe cannot be made large enough.
std::optional<std::string> capture_in_full_fills(const std::string& bytes) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  platform::UniqueHandle read_end(ends[0]);
  platform::UniqueHandle write_end(ends[1]);
  if (::fcntl(ends[0], F_SETPIPE_SZ, static_cast<int>(bytes.size())) < static_cast<int>(bytes.size())) {
    return std::nullopt;
  }
  if (::write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  write_end.reset();
  LogBuffer log;
  read_stderr_lines(std::move(read_end), log);
  return log.render();
}

TEST(StderrReader, KeepsTheLineRulesAcrossFullFills) {
  const std::size_t fill = STDERR_READ_BUFFER_BYTES;
  const std::size_t max = MAX_LOG_LINE_BYTES;
  std::string numbered;  // 250 lines in one fill: only the newest 100 stay
  std::vector<std::string> newest;
  for (int i = 1; i <= 250; ++i) {
    numbered += std::to_string(i) + "\n";
    if (i > 150) newest.push_back(std::to_string(i));
  }
  std::string before_bad;  // 150 lines, then one that is not UTF-8, in one fill
  std::vector<std::string> newest_before_bad;
  for (int i = 1; i <= 150; ++i) {
    before_bad += "ok" + std::to_string(i) + "\n";
    if (i > 50) newest_before_bad.push_back("ok" + std::to_string(i));
  }
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"more lines than the log holds", numbered, newest},
      {"a bad line after many good ones", before_bad + "bad\xff\nlater\n", newest_before_bad},
      {"a line as long as a fill",
       std::string(fill - 1, 'a') + "\n",
       {std::string(max, 'a'), std::string(fill - 1 - max, 'a')}},
      {"\"\\r\" ends a fill, \"\\n\" begins the next",
       std::string(fill - 1, 'x') + "\r\n",
       {std::string(max, 'x'), std::string(fill - 1 - max, 'x')}},
      {"a character cut by the end of a fill",
       std::string(fill - 1, 'a') + "\xc3\xa9\n",
       {std::string(max, 'a'), std::string(fill - 1 - max, 'a'), "\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> text = capture_in_full_fills(c.bytes);
    if (!text) GTEST_SKIP() << "the pipe cannot hold " << c.bytes.size() << " bytes here";
    EXPECT_TRUE(*text == rendered(c.entries)) << c.what;
  }
}

TEST(StderrReader, SplitsOverlongLinesBetweenCharacters) {
  const std::size_t max = MAX_LOG_LINE_BYTES;
  const std::string a_max(max, 'a');
  struct Case {
    std::string actions;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"--repeat 65536 --stderr a --stderr \\n", {a_max}},
      {"--repeat 65536 --stderr a --stderr \\r\\n", {a_max}},
      // The "\r" of a "\r\n" arrives alone: held back until the "\n" shows it ends the line.
      {"--repeat 65536 --stderr a --stderr \\r --sleep 50 --stderr \\n", {a_max}},
      {"--repeat 65536 --stderr a", {a_max}},
      {"--repeat 65536 --stderr a --stderr \\r", {a_max, "\r"}},
      {"--repeat 65536 --stderr a --stderr \\rx\\n", {a_max, "\rx"}},
      {"--repeat 70000 --stderr a --stderr \\n", {a_max, std::string(70000 - max, 'a')}},
      {"--repeat 131077 --stderr a --stderr \\n --stderr next\\n", {a_max, a_max, "aaaaa", "next"}},
      {"--repeat 65535 --stderr a --stderr \\xc3\\xa9\\n", {std::string(max - 1, 'a'), "\xc3\xa9"}},
      {"--repeat 65534 --stderr a --stderr \\xf0\\x9f\\x98\\x80z\\n", {std::string(max - 2, 'a'), "\xf0\x9f\x98\x80z"}},
  };
  for (const Case& c : cases) {
    const std::string text = capture(c.actions);
    EXPECT_EQ(text.size(), rendered(c.entries).size()) << c.actions;
    EXPECT_TRUE(text == rendered(c.entries)) << c.actions;
  }
}

}  // namespace
}  // namespace zelvora
