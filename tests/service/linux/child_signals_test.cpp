// A program launched from inside the service host starts as a service's
// program does: the host blocks its control signals and ignores SIGIO (for
// its leases), and neither may reach the program (a blocked mask and an
// ignored signal both survive exec); SIGPIPE stays ignored, as systemd sets
// it for services, so a write to the standard-error pipe of a service that
// has gone fails instead of killing the program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <variant>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "service/linux/control_signals.hpp"

namespace zelvora::service {
namespace {

// A field of /proc/<pid>/status (or of /proc/self/fdinfo/<fd>), as a number in `base`.
unsigned long long proc_field(const std::string& file, const std::string& field, int base) {
  std::ifstream status(file);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, base);
  }
  return ~0ULL;
}

// Runs in the death-test child, so the host's signal setup stays out of the
// other tests. Exits 0 when the launched program's signals are clean.
[[noreturn]] void launch_under_host_signals() {
  take_control_signals();
  auto program = platform::open_checked_file(ZELVORA_HELPER_CHILD);
  if (!program) std::_Exit(10);
  auto launched = platform::launch_child(*program, "actions:--sleep 600000");
  if (!std::holds_alternative<platform::ChildHandles>(launched)) std::_Exit(11);
  auto& child = std::get<platform::ChildHandles>(launched);
  const auto pid = proc_field("/proc/self/fdinfo/" + std::to_string(child.process.get()), "Pid:", 10);
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  // The exec has happened once launch_child returns; the masks are the program's.
  const auto blocked = proc_field(status, "SigBlk:", 16);
  const auto ignored = proc_field(status, "SigIgn:", 16);
  platform::terminate_and_wait(child.process.get());
  std::fprintf(stderr, "blocked %llx ignored %llx\n", blocked, ignored);
  const bool clean = blocked == 0 && (ignored & (1ULL << (SIGPIPE - 1))) != 0 && (ignored & (1ULL << (SIGIO - 1))) == 0;
  std::_Exit(clean ? 0 : 1);
}

TEST(ChildSignalsDeathTest, LaunchedProgramHasNoBlockedSignalIgnoresSigpipeNotSigio) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(launch_under_host_signals(), ::testing::ExitedWithCode(0), "blocked 0 ignored");
}

}  // namespace
}  // namespace zelvora::service
