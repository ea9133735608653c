// LogBuffer: entries, the bound of 100, and the rendered text.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hub/log_buffer.hpp"

namespace zelvora {
namespace {

// Appends lines through both ways in and compares the rendered text as a whole. An entry is its
// line plus a newline, and entries are joined by one more newline. Only the newest 100 are kept,
// so the tests write past that bound and compute which lines must be left. The shared rendering is
// checked for being reused while nothing changes and for staying intact in the hands of those who
// hold it.
TEST(LogBuffer, RendersEntriesJoinedByAnEmptyLine) {
  struct Case {
    std::vector<std::string> lines;
    std::string rendered;
  };
  // An empty log and a log with one empty line differ: "" against "\n". A carriage return is kept
  // as it is, at the end of a line or inside it.
  const Case cases[] = {
      {{}, ""},     {{"x"}, "x\n"},       {{"a", "b"}, "a\n\nb\n"},
      {{""}, "\n"}, {{"", ""}, "\n\n\n"}, {{"one\r", "tw\ro"}, "one\r\n\ntw\ro\n"},
  };
  for (const Case& c : cases) {
    LogBuffer log;
    LogBuffer copied;
    for (const std::string& line : c.lines) {
      log.append(line);
      copied.append_text(line);
    }
    EXPECT_EQ(log.render(), c.rendered);
    EXPECT_EQ(log.render(), c.rendered) << "rendering must leave the log unchanged";
    EXPECT_EQ(copied.render(), c.rendered);
  }
}

TEST(LogBuffer, KeepsTheNewestHundredEntries) {
  LogBuffer log;
  std::string expected;
  for (int i = 1; i <= 250; ++i) log.append("line " + std::to_string(i));
  for (int i = 151; i <= 250; ++i) expected += (i == 151 ? "" : "\n") + ("line " + std::to_string(i)) + "\n";
  EXPECT_EQ(log.render(), expected);

  // Reused slots: long entries overwritten by short ones and back again.
  LogBuffer reused;
  std::string tail;
  for (int i = 0; i < 350; ++i) {
    const std::string line =
        (i / 100) % 2 == 0 ? std::string(5000 + static_cast<std::size_t>(i), 'L') : std::to_string(i);
    (i % 2 == 0) ? reused.append(line) : reused.append_text(line);
    if (i >= 250) tail += (i == 250 ? "" : "\n") + line + "\n";
  }
  EXPECT_EQ(reused.render(), tail);

  LogBuffer exactly;
  // One line over the bound: only "1" may go.
  for (int i = 1; i <= 101; ++i) exactly.append(std::to_string(i));
  const std::string text = exactly.render();
  EXPECT_EQ(text.substr(0, 3), "2\n\n");
  EXPECT_EQ(text.substr(text.size() - 6), "\n\n101\n");
}

TEST(LogBuffer, SharedRenderingIsRemadeOnEveryChange) {
  LogBuffer log;
  const auto empty = log.rendered();
  EXPECT_EQ(*empty, "");
  // Compares the pointers, not the texts.
  EXPECT_EQ(log.rendered(), empty) << "rendered once until the log changes";
  // Both ways in, below and at the bound (where append_text reuses a slot).
  std::string previous_text;
  // Rounds 100 to 103 each push out the oldest line, two of them through each way in.
  for (int i = 0; i < 104; ++i) {
    // Held across the append, so the old text must outlive the change.
    const auto before = log.rendered();
    previous_text = *before;
    const std::string line = "line " + std::to_string(i);
    (i % 2 == 0) ? log.append(line) : log.append_text(line);
    const auto after = log.rendered();
    ASSERT_EQ(*after, log.render()) << "after line " << i;
    ASSERT_NE(*after, previous_text) << "a stale rendering after line " << i;
    EXPECT_EQ(*before, previous_text) << "a shared rendering is never changed";
  }
  EXPECT_EQ(*empty, "");
}

TEST(LogBuffer, ConcurrentAppendsKeepEachWritersOrder) {
  LogBuffer log;
  constexpr int WRITERS = 4;
  constexpr int LINES = 2000;
  std::vector<std::thread> writers;
  writers.reserve(WRITERS);
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&log, w] {
      for (int i = 0; i < LINES; ++i) log.append(std::to_string(w) + ":" + std::to_string(i));
    });
  }
  std::thread renderer([&log] {
    for (int i = 0; i < 200; ++i) {
      (void)log.render();
      (void)log.rendered();
    }
  });
  for (std::thread& writer : writers) writer.join();
  renderer.join();

  const std::string text = log.render();
  EXPECT_EQ(*log.rendered(), text);
  int entries = 0;
  int last_seen[WRITERS] = {-1, -1, -1, -1};
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string entry = text.substr(start, end - start);
    const int writer = std::stoi(entry.substr(0, entry.find(':')));
    const int index = std::stoi(entry.substr(entry.find(':') + 1));
    EXPECT_GT(index, last_seen[writer]);
    last_seen[writer] = index;
    ++entries;
    // Steps over the entry's own newline and the separator. In "0:7\n\n1:3\n" the first entry ends
    // at 3 and the next starts at 5; after the last one start passes the end and the loop stops.
    start = end + 2;
  }
  EXPECT_EQ(entries, 100);
  for (int w = 0; w < WRITERS; ++w) {
    // A writer that finished early may have no line among the last 100, so it is left out.
    if (last_seen[w] >= 0) {
      EXPECT_EQ(last_seen[w], LINES - 1) << "a writer's newest line is always kept";
    }
  }
}

}  // namespace
}  // namespace zelvora
