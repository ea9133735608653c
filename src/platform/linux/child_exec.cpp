// The cloned child's path to exec: raw system calls only (see child_exec.hpp).
//
// Thread safety: runs in a child process that borrows the parent's memory
// while the launching thread is suspended; touches nothing but `plan`.

#include "platform/linux/child_exec.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zelvora::platform::posix {
namespace {

// The kernel's own sigaction record. Only SIG_DFL and SIG_IGN are ever
// passed, with no flags and an empty mask, so the field order after the
// handler does not matter.
struct KernelSigaction {
  void* handler = nullptr;  // SIG_DFL
  unsigned long flags = 0;
  void* restorer = nullptr;
  std::uint64_t mask = 0;
};
constexpr long KERNEL_SIGSET_BYTES = 8;

// The kernel's rlimit64 record, as prlimit64 takes it.
struct KernelRlimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

[[noreturn]] void report_and_exit(const ChildExecPlan& plan) {
  const int error = errno;
  ::syscall(SYS_write, plan.error_fd, &error, sizeof error);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

}  // namespace

int run_child_exec(void* raw_plan) {
  const ChildExecPlan& plan = *static_cast<const ChildExecPlan*>(raw_plan);

  // Standard error becomes the pipe; dup3 leaves the new descriptor 2
  // inheritable. The pipe's descriptor is never 0 to 2 (see descriptors.hpp).
  if (::syscall(SYS_dup3, plan.stderr_fd, 2, 0) < 0) report_and_exit(plan);
  // Every other descriptor above 2 closes at exec, whoever opened it and
  // however; the error pipe stays usable until then.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) < 0) report_and_exit(plan);
  if (plan.keep_program_fd && ::syscall(SYS_fcntl, plan.program_fd, F_SETFD, 0) < 0) report_and_exit(plan);

  // The service ignores SIGIO for its file leases; an ignored signal stays
  // ignored across exec, so the program gets the default back here. SIGPIPE
  // stays ignored, as for any service: once the service has gone, a write to
  // the standard-error pipe fails with EPIPE instead of ending the program.
  const KernelSigaction default_action{};
  ::syscall(SYS_rt_sigaction, SIGIO, &default_action, nullptr, KERNEL_SIGSET_BYTES);
  KernelSigaction ignore_action{};
  ignore_action.handler = reinterpret_cast<void*>(std::uintptr_t{1});  // SIG_IGN
  ::syscall(SYS_rt_sigaction, SIGPIPE, &ignore_action, nullptr, KERNEL_SIGSET_BYTES);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, plan.signal_mask, nullptr, KERNEL_SIGSET_BYTES);
  if (plan.open_file_limit) {
    const KernelRlimit limit{plan.open_file_limit->soft, plan.open_file_limit->hard};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &limit, nullptr) < 0) report_and_exit(plan);
  }

  ::syscall(SYS_execveat, plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  report_and_exit(plan);
}

}  // namespace zelvora::platform::posix
