// The child record: its text form, and the checks that refuse any process
// but the recorded one (a process id reused by another program above all).

#include "hub/child_record.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support/processes.hpp"

// Starts real helper processes, records who they are, and checks that a record survives being
// written and read back and that it opens only the process it describes. record_of builds a record
// from a live process. The tests then alter one part of it, end the process, or point the record
// at another one, and compare the exact refusal text. Sleeper owns the process and must stay alive
// while its id is in use, since the id is free for reuse once the process is reaped.
extern char** environ;

namespace zelvora {
namespace {

// A helper child that sleeps until killed; reaped by the destructor.
class Sleeper {
 public:
  Sleeper() {
    // posix_spawn takes writable char pointers, so the arguments live in local strings that
    // outlast the call.
    std::string program = test::helper_child_path();
    std::string action = "--sleep";
    std::string time = "600000";
    char* argv[] = {program.data(), action.data(), time.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() { end(); }
  pid_t pid() const { return pid_; }
  // Kills, then waits, so that on return the process is gone and reaped. Clearing pid_ makes a
  // second call do nothing: the destructor runs after an explicit end() and must not signal an id
  // that may by then belong to another process.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Opens the process and reads its identity through that handle. Only the identity is real; path
// and the last two numbers are fixed. A failure marks the test failed but still returns a record,
// because ASSERT macros cannot be used in a function that returns a value.
ChildRecord record_of(pid_t pid) {
  auto opened = platform::open_process(static_cast<std::uint64_t>(pid));
  EXPECT_TRUE(std::holds_alternative<platform::UniqueHandle>(opened));
  if (!std::holds_alternative<platform::UniqueHandle>(opened)) return {};
  const auto identity = platform::identify_process(std::get<platform::UniqueHandle>(opened).get());
  EXPECT_TRUE(identity);
  return ChildRecord{identity.value_or(platform::ProcessIdentity{}), "/usr/libexec/x/child", 5, 1797552000};
}

TEST(ChildRecord, ReadsBackWhatItWrote) {
  // The path holds a space and a newline, so a reader that ended the path at the first line break
  // would fail here.
  const ChildRecord record{{4242, 987654, {65024, 5407441}}, "/opt/a path/with\nnewline", 5, 1797552000};
  const auto parsed = parse_child_record(render_child_record(record));
  ASSERT_TRUE(std::holds_alternative<ChildRecord>(parsed)) << std::get<std::string>(parsed);
  EXPECT_EQ(std::get<ChildRecord>(parsed), record);
}

TEST(ChildRecord, RefusesTextThatIsNotOne) {
  const std::string good = render_child_record({{4242, 1, {2, 3}}, "/p", 0, 0});
  struct Row {
    std::string text;
    std::string why;
  };
  // Each row breaks one thing. The third swaps only the first line and keeps the rest of a good
  // record; the last has valid fields in the wrong order, which is refused at the first field
  // expected, pid.
  const Row rows[] = {
      {"", "not a child record"},
      {"pid=1\n", "not a child record"},
      {"zelvora-child-record 2\n" + good.substr(good.find('\n') + 1), "not a child record"},
      {"zelvora-child-record 1\npid=x\n", "no valid pid"},
      {"zelvora-child-record 1\npid=-1\n", "no valid pid"},
      {good.substr(0, good.find("path=")), "no valid path"},
      {good + std::string(1, '\0'), "no valid path"},
      {"zelvora-child-record 1\nstart_time=1\npid=1\n", "no valid pid"},
  };
  for (const Row& row : rows) {
    const auto parsed = parse_child_record(row.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << row.text;
    EXPECT_EQ(std::get<std::string>(parsed), row.why) << row.text;
  }
  // Rendering accepts a pid of 0, so it is the parser that has to refuse it.
  const auto zero_pid = parse_child_record(render_child_record({{0, 1, {2, 3}}, "/p", 0, 0}));
  EXPECT_TRUE(std::holds_alternative<std::string>(zero_pid));
}

TEST(ChildRecord, TakesBackOnlyTheRecordedProcess) {
  Sleeper sleeper;
  ASSERT_GT(sleeper.pid(), 0);
  const ChildRecord recorded = record_of(sleeper.pid());
  ASSERT_EQ(recorded.identity.pid, static_cast<std::uint64_t>(sleeper.pid()));

  struct Row {
    const char* name;
    void (*change)(ChildRecord&);
    std::optional<std::string> refusal;  // nullopt: taken back
  };
  const Row rows[] = {
      {"the very process", [](ChildRecord&) {}, std::nullopt},
      {"started at another time (its id reused)", [](ChildRecord& r) { ++r.identity.start_time; },
       "its start time differs"},
      {"another executable", [](ChildRecord& r) { ++r.identity.executable.file; }, "its executable differs"},
      {"another file system", [](ChildRecord& r) { ++r.identity.executable.device; }, "its executable differs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh copy, so one row's change cannot cause the next row's refusal.
    ChildRecord record = recorded;
    row.change(record);
    const auto opened = open_recorded_child(record);
    if (!row.refusal) {
      ASSERT_TRUE(std::holds_alternative<platform::UniqueHandle>(opened)) << std::get<std::string>(opened);
      EXPECT_TRUE(std::get<platform::UniqueHandle>(opened).valid());
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(opened));
      EXPECT_EQ(std::get<std::string>(opened), *row.refusal);
    }
  }

  // A pidfd held from before the process ended reads as ended; its id, free
  // again, opens nothing.
  auto held = platform::open_process(static_cast<std::uint64_t>(sleeper.pid()));
  ASSERT_TRUE(std::holds_alternative<platform::UniqueHandle>(held));
  // The handle has to be opened before this line: afterwards the id no longer leads to the
  // process.
  sleeper.end();
  EXPECT_EQ(mismatch_with(recorded, std::get<platform::UniqueHandle>(held).get()),
            "the process has ended or cannot be identified");
  const auto gone = open_recorded_child(recorded);
  ASSERT_TRUE(std::holds_alternative<std::string>(gone));
  EXPECT_TRUE(std::get<std::string>(gone).starts_with("its process cannot be opened: ")) << std::get<std::string>(gone);
}

TEST(ChildRecord, RefusesAnotherProgramUnderTheRecordedId) {
  // A record whose id now names another program: this test process itself,
  // recorded as if it were the child (its own start time, another executable).
  Sleeper sleeper;
  ASSERT_GT(sleeper.pid(), 0);
  ChildRecord record = record_of(sleeper.pid());
  const ChildRecord self = record_of(::getpid());
  // Only the id and start time are taken from this process. The executable stays the sleeper's, so
  // the start time check passes and the executable check alone must refuse.
  record.identity.pid = self.identity.pid;
  record.identity.start_time = self.identity.start_time;
  const auto opened = open_recorded_child(record);
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), "its executable differs");
}

}  // namespace
}  // namespace zelvora
