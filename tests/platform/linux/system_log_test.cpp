// The system log's journal protocol, read back from a datagram socket the
// test binds itself in place of the journal's, and its standard error
// fallback when no journal takes the record.

#include <gtest/gtest.h>

#include <string>

#include "platform/system_log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_journal.hpp"

namespace zelvora::platform {
namespace {

TEST(SystemLog, WritesStructuredRecordsToTheJournalSocket) {
  test::TempDir dir;
  test::TestJournal journal(dir.file("journal.socket"));
  ASSERT_TRUE(journal.bound());
  const SystemLog log(journal.path());
  log.write({LogPriority::warning, "start refused for uid 1000", {{"CALLER_UID", "1000"}, {"PROGRAM_PATH", "/a\nb"}}});
  const auto fields = journal.receive();
  EXPECT_EQ(fields.at("MESSAGE"), "start refused for uid 1000");
  EXPECT_EQ(fields.at("PRIORITY"), "4");
  EXPECT_EQ(fields.at("SYSLOG_IDENTIFIER"), "zelvora-helper");
  EXPECT_EQ(fields.at("CALLER_UID"), "1000");
  EXPECT_EQ(fields.at("PROGRAM_PATH"), "/a\nb") << "a value with a newline travels in the length form";
}

TEST(SystemLog, FallsBackToAPrefixedStandardErrorLine) {
  test::TempDir dir;
  ::testing::internal::CaptureStderr();
  SystemLog(dir.file("absent.socket")).write({LogPriority::notice, "stop allowed\nfor uid 0", {{"CALLER_UID", "0"}}});
  SystemLog("").write({LogPriority::info, "listening", {}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "<5>stop allowed for uid 0\n<6>listening\n");
}

}  // namespace
}  // namespace zelvora::platform
