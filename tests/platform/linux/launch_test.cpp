// What a launched program starts with on Linux: its argv[0] is the real path
// of the checked file, it gets the open-file limit this process started
// with, and a write to its standard error after the reader has gone fails
// instead of killing it.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace zelvora::platform {
namespace {

// The process id behind a pidfd.
long pid_of(const UniqueHandle& process) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(process.get()));
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("Pid:")) return std::stol(line.substr(4));
  }
  return -1;
}

ChildHandles launch(const std::string& path, const std::string& arg) {
  std::optional<CheckedFile> program = open_checked_file(path);
  if (!program) throw std::runtime_error("not accepted for launching: " + path);
  auto launched = launch_child(*program, arg);
  if (!std::holds_alternative<ChildHandles>(launched)) throw std::runtime_error("launch failed: " + path);
  return std::get<ChildHandles>(std::move(launched));
}

TEST(Launch, Argv0IsTheCheckedRealPathNotTheCallersText) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0755), 0);
  const std::string program = dir.file("bin/program");
  test::copy_file(test::helper_child_path(), program);
  ASSERT_EQ(::symlink(program.c_str(), dir.file("alias").c_str()), 0);

  for (const std::string& asked : {dir.file("alias"), dir.file("bin/../bin/./program")}) {
    ChildHandles child = launch(asked, "actions:--sleep 60000");
    // The launch returns once the child has begun its exec; the kernel sets
    // up the new command line a moment later.
    const std::string cmdline_path = "/proc/" + std::to_string(pid_of(child.process)) + "/cmdline";
    std::string command_line;
    test::wait_until([&] { return !(command_line = test::read_file(cmdline_path)).empty(); });
    terminate_and_wait(child.process.get());
    EXPECT_EQ(command_line, program + '\0' + "actions:--sleep 60000" + '\0') << asked;
  }
}

// A field of /proc/<pid>/limits: the soft limit of "Max open files".
unsigned long long soft_open_file_limit(long pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max open files")) return std::stoull(line.substr(26));
  }
  return 0;
}

// Runs in the death-test child, whose limit no other test has raised.
[[noreturn]] void launch_after_raising_the_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max <= 256) std::_Exit(10);
  limit.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(11);
  raise_open_file_limit();
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == 256) std::_Exit(12);  // not raised
  ChildHandles child = launch(test::helper_child_path(), "actions:--sleep 60000");
  const unsigned long long child_limit = soft_open_file_limit(pid_of(child.process));
  terminate_and_wait(child.process.get());
  std::fprintf(stderr, "child's soft limit %llu\n", child_limit);
  std::_Exit(child_limit == 256 ? 0 : 1);
}

TEST(LaunchDeathTest, TheChildGetsTheOpenFileLimitThisProcessStartedWith) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "the hard open-file limit leaves nothing to raise";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(launch_after_raising_the_limit(), ::testing::ExitedWithCode(0), "child's soft limit 256");
}

TEST(Launch, AWriteToAClosedStandardErrorFailsInsteadOfKillingTheChild) {
  // More than the pipe holds: the child is still writing when the reader goes.
  ChildHandles child = launch(test::helper_child_path(), "actions:--repeat 1000000 --stderr 0123456789abcdef");
  const std::string status = test::read_file("/proc/" + std::to_string(pid_of(child.process)) + "/status");
  child.stderr_read.reset();

  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(child.process.get()), &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_EXITED) << "ended by signal " << info.si_status;
  EXPECT_EQ(info.si_status, 3) << "the helper child exits with 3 when a write fails";

  // Ignored, as for a service; SIGIO, which this process ignores for its
  // leases, is back at its default.
  const std::size_t field = status.find("SigIgn:");
  ASSERT_NE(field, std::string::npos);
  const unsigned long long ignored = std::stoull(status.substr(field + 7), nullptr, 16);
  EXPECT_NE(ignored & (1ULL << (SIGPIPE - 1)), 0U);
  EXPECT_EQ(ignored & (1ULL << (SIGIO - 1)), 0U);
}

}  // namespace
}  // namespace zelvora::platform
