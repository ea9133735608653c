// The held child across a restart without systemd at hand: what the keeper
// sends to the descriptor store and writes to the runtime directory, and a
// child taken back from the store's descriptors with its log, or refused.

#include "service/linux/child_keeping.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hub/hub.hpp"
#include "notify_listener.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

// Runs the keeping and the taking back of a held child against a real sleeping process, with a
// NotifyListener in place of the descriptor store. The first test calls keep and forget and checks
// each message, the descriptors sent along and the record file. The second hands take_back_child a
// list of named descriptors and watches the result through the Hub, which is one instance for the
// whole test process, so the refused child has to come before the accepted one.
extern char** environ;

namespace zelvora::service {
namespace {

// A helper child that sleeps until killed, its standard error on a pipe
// whose read end the test holds. Ended and reaped by the destructor.
class Sleeper {
 public:
  Sleeper() {
    int ends[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child; the dup2 action below gives it a
    // copy on descriptor 2 that does survive the exec.
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    stderr_read_.reset(ends[0]);
    // Closes the test's copy of the write end when the constructor returns, which leaves the child
    // as the holder of the pipe's write side.
    platform::UniqueHandle write_end{ends[1]};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    std::string program = ZELVORA_HELPER_CHILD;
    std::string action = "--sleep";
    std::string time = "600000";
    char* argv[] = {program.data(), action.data(), time.data(), nullptr};
    // posix_spawn returns an error number and may leave the id unspecified on failure, so it is
    // set back to -1 for the destructor to skip.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() {
    // kill with 0 or a negative id would signal a process group or, with -1, every process it may
    // reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Hands ownership of the read end to the caller, so it can be taken once.
  platform::UniqueHandle take_stderr() { return std::move(stderr_read_); }

 private:
  pid_t pid_ = -1;
  platform::UniqueHandle stderr_read_;
};

ChildRecord record_of(platform::NativeHandle pidfd) {
  // A process that cannot be identified yields a default identity instead of an error.
  return ChildRecord{platform::identify_process(pidfd).value_or(platform::ProcessIdentity{}), ZELVORA_HELPER_CHILD, 6,
                     1797552000};
}

// Opens a new descriptor on each call, which lets a test give one away and still get another; a
// failure comes back as an empty handle.
platform::UniqueHandle pidfd_of(pid_t pid) {
  auto opened = platform::open_process(static_cast<std::uint64_t>(pid));
  return std::holds_alternative<platform::UniqueHandle>(opened) ? std::get<platform::UniqueHandle>(std::move(opened))
                                                                : platform::UniqueHandle{};
}

// The write leaves the file offset at the end of the text, so a reader has to start from offset 0
// by its own means.
platform::UniqueHandle memory_file(const std::string& text) {
  platform::UniqueHandle file{::memfd_create("record", MFD_CLOEXEC)};
  if (::write(static_cast<int>(file.get()), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  return file;
}

TEST(ChildKeeper, StoresTheChildsDescriptorsAndWritesItsRecord) {
  const test::TempDir directory;
  // The process id in the name keeps test processes that run at the same time from binding the
  // same address.
  auto bound = NotifyListener::bind("@zelvora-keeper-test/" + std::to_string(::getpid()));
  ASSERT_TRUE(std::holds_alternative<NotifyListener>(bound)) << std::get<std::string>(bound);
  NotifyListener& store = std::get<NotifyListener>(bound);

  Sleeper sleeper;
  ASSERT_GT(sleeper.pid(), 0);
  const platform::UniqueHandle pidfd = pidfd_of(sleeper.pid());
  const platform::UniqueHandle stderr_read = sleeper.take_stderr();
  const ChildRecord record = record_of(pidfd.get());

  const auto keeper = make_child_keeper(ChildKeeping{parse_notify_address(store.notify_socket()), directory.path()});
  keeper->keep(record, pidfd.get(), stderr_read.get());

  struct Row {
    std::string message;
    std::size_t descriptors;
  };
  // The order matters, as the loop takes one message per row: the three names are removed first,
  // so that descriptors of an earlier child do not stay in the store beside the new ones under the
  // same names.
  const Row rows[] = {
      {"FDSTOREREMOVE=1\nFDNAME=child-pidfd", 0},  {"FDSTOREREMOVE=1\nFDNAME=child-stderr", 0},
      {"FDSTOREREMOVE=1\nFDNAME=child-record", 0}, {"FDSTORE=1\nFDNAME=child-pidfd", 1},
      {"FDSTORE=1\nFDNAME=child-stderr", 1},       {"FDSTORE=1\nFDNAME=child-record", 1},
  };
  std::string stored_record;
  for (const Row& row : rows) {
    auto notification = store.wait(1000);
    ASSERT_TRUE(notification) << "missing: " << row.message;
    EXPECT_EQ(notification->message, row.message);
    ASSERT_EQ(notification->descriptors.size(), row.descriptors) << row.message;
    // The removal message ends with the same name, so the descriptor count picks out the message
    // that carries the record.
    if (row.message.ends_with("child-record") && row.descriptors == 1) {
      const int fd = static_cast<int>(notification->descriptors[0].get());
      // Sealed: nobody can change what a restarted service will trust.
      EXPECT_EQ(::fcntl(fd, F_GET_SEALS) & (F_SEAL_WRITE | F_SEAL_SEAL), F_SEAL_WRITE | F_SEAL_SEAL);
      // Opening through /proc/self/fd gives a new file description that starts at offset 0,
      // wherever the passed descriptor's own offset stands.
      stored_record = test::read_file("/proc/self/fd/" + std::to_string(fd));
    }
  }
  EXPECT_EQ(stored_record, render_child_record(record));
  EXPECT_EQ(test::read_file(directory.path() / "child-record"), render_child_record(record));

  keeper->forget();
  for (const char* name : {"child-pidfd", "child-stderr", "child-record"}) {
    auto notification = store.wait(1000);
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->message, std::string("FDSTOREREMOVE=1\nFDNAME=") + name);
  }
  EXPECT_FALSE(std::filesystem::exists(directory.path() / "child-record"));
}

TEST(TakeBackChild, HoldsTheStoredChildAndReadsItsLogOnOrRefusesAStranger) {
  Sleeper sleeper;
  ASSERT_GT(sleeper.pid(), 0);
  platform::UniqueHandle stderr_read = sleeper.take_stderr();
  // The temporary handle lives until the end of this statement, so the descriptor stays open while
  // record_of reads the identity.
  ChildRecord record = record_of(pidfd_of(sleeper.pid()).get());

  // Another start time under the same id: a stranger, refused, nothing held.
  ChildRecord stranger = record;
  ++stranger.identity.start_time;
  std::vector<PassedDescriptor> passed;
  passed.push_back({pidfd_of(sleeper.pid()), "child-pidfd"});
  passed.push_back({memory_file(render_child_record(stranger)), "child-record"});
  passed.push_back({memory_file("x"), "control"});
  // The list is edited in place: both child entries are taken out even though the child is
  // refused, and "control" stays, which leaves 1 of 3.
  take_back_child(passed, ChildKeeping{});
  EXPECT_FALSE(Hub::instance().status().child);
  ASSERT_EQ(passed.size(), 1U) << "descriptors of others are left alone";
  EXPECT_EQ(passed[0].name, "control");

  // The recorded process: held, and its standard error read into the log.
  passed.clear();
  // A fresh pidfd is needed, since the refused attempt consumed the first one.
  passed.push_back({pidfd_of(sleeper.pid()), "child-pidfd"});
  passed.push_back({std::move(stderr_read), "child-stderr"});
  passed.push_back({memory_file(render_child_record(record)), "child-record"});
  take_back_child(passed, ChildKeeping{});
  const HubStatus status = Hub::instance().status();
  ASSERT_TRUE(status.child);
  EXPECT_EQ(*status.child, record);
  EXPECT_TRUE(status.log_captured);
  EXPECT_TRUE(passed.empty());

  // The child writes on (through its own standard error, opened anew).
  const std::string line = "written after the restart\n";
  const std::string proc_stderr = "/proc/" + std::to_string(sleeper.pid()) + "/fd/2";
  {
    // Opening the /proc link of a pipe gives another write end of the same pipe; closing it at the
    // end of this block leaves the child's own end open.
    const platform::UniqueHandle child_stderr{::open(proc_stderr.c_str(), O_WRONLY | O_CLOEXEC)};
    ASSERT_TRUE(child_stderr);
    ASSERT_EQ(::write(static_cast<int>(child_stderr.get()), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }
  // The log is filled apart from this thread, so the line may show up only some time after the
  // write.
  EXPECT_TRUE(test::wait_until(
      [] { return Hub::instance().render_logs().find("written after the restart") != std::string::npos; }));
  // Lets go of the child so that the shared Hub does not carry it into later tests.
  Hub::instance().stop();
  EXPECT_FALSE(Hub::instance().status().child);
}

}  // namespace
}  // namespace zelvora::service
