// Launching and ending children (Linux).
//
// A child is cloned with CLONE_VM | CLONE_VFORK (the launching thread waits
// until the child has executed or failed, without copying the address space)
// and CLONE_PIDFD: the pidfd is the child's only identity, so termination and
// waiting can never reach a recycled process id. The child executes the
// checked file through its descriptor, not its path. Nothing ties the child to
// this process's life: no parent-death signal, no process group or session
// change.
//
// Thread safety: every function may be called from any thread at any time.

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "platform/platform.hpp"
#include "platform/posix/child_exec.hpp"
#include "platform/posix/descriptors.hpp"

extern char** environ;

namespace zelvora::platform {
namespace {

// The child only runs run_child_exec's handful of system calls.
constexpr std::size_t CHILD_STACK_BYTES = 64 * 1024;

bool starts_with_shebang(int fd) {
  std::array<char, 2> head{};
  ssize_t got = 0;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  return got == 2 && head[0] == '#' && head[1] == '!';
}

void wait_for_exit(int pidfd) noexcept {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::variant<ChildHandles, std::string> launch_child(const CheckedFile& program, std::string_view arg) {
  if (arg.find('\0') != std::string_view::npos) return std::string("nul byte found in provided data");

  posix::Pipe stderr_pipe;
  posix::Pipe error_pipe;
  if (!posix::make_pipe(stderr_pipe) || !posix::make_pipe(error_pipe)) return describe_os_error(OsError{static_cast<std::uint32_t>(errno)});

  const int program_fd = static_cast<int>(program.file.get());
  std::string program_path = program.full_path;
  std::string argument(arg);
  std::array<char*, 3> argv{program_path.data(), argument.data(), nullptr};

  sigset_t all_signals;
  sigset_t own_mask;
  ::sigfillset(&all_signals);
  posix::ChildExecPlan plan;
  plan.program_fd = program_fd;
  plan.stderr_fd = static_cast<int>(stderr_pipe.write.get());
  plan.error_fd = static_cast<int>(error_pipe.write.get());
  plan.keep_program_fd = starts_with_shebang(program_fd);
  plan.argv = argv.data();
  plan.envp = environ;
  plan.signal_mask = &own_mask;

  const auto stack = std::make_unique<std::byte[]>(CHILD_STACK_BYTES);
  // No handler of this process may run in the child while it borrows our
  // memory: signals stay blocked until the child restores own_mask just
  // before exec.
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &own_mask);
  int pidfd = -1;
  const pid_t pid = ::clone(posix::run_child_exec, stack.get() + CHILD_STACK_BYTES,
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &own_mask, nullptr);

  stderr_pipe.write.reset();
  error_pipe.write.reset();
  if (pid < 0) return describe_os_error(OsError{static_cast<std::uint32_t>(clone_error)});
  UniqueHandle process{pidfd};

  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(static_cast<int>(error_pipe.read.get()), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    wait_for_exit(static_cast<int>(process.get()));
    return describe_os_error(OsError{static_cast<std::uint32_t>(exec_error)});
  }
  return ChildHandles{std::move(process), UniqueHandle{}, std::move(stderr_pipe.read)};
}

void terminate_and_wait(NativeHandle process) noexcept {
  const int pidfd = static_cast<int>(process);
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
  wait_for_exit(pidfd);
}

}  // namespace zelvora::platform
