// Launching children (Linux).
//
// A child is cloned with CLONE_VM | CLONE_VFORK (the launching thread waits
// until the child has executed or failed, without copying the address space)
// and CLONE_PIDFD: the pidfd is the child's only identity, so termination and
// waiting can never reach a recycled process id. The child executes the
// checked file through its descriptor, not its path; its argv[0] is the real
// path the check judged. It gets the open-file limit this process started
// with, not the one the service raised for its connections. Nothing ties the child to
// this process's life: no parent-death signal, no process group or session
// change.
//
// Thread safety: every function may be called from any thread at any time.

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/linux/child_exec.hpp"
#include "platform/linux/descriptors.hpp"
#include "platform/linux/open_file_limit.hpp"
#include "platform/linux/sealed_copy.hpp"
#include "platform/process.hpp"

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

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// glibc's own clone(). Thread sanitizer runtimes wrap clone() as if it were
// fork() and reset their bookkeeping in the child, which here shares this
// process's memory; so the C library's entry is taken directly. Without a
// sanitizer both are the same function.
CloneFunction libc_clone() noexcept {
  static const CloneFunction function = [] {
    CloneFunction found = &::clone;
    if (void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
      if (void* symbol = ::dlsym(libc, "clone")) std::memcpy(&found, &symbol, sizeof found);
      ::dlclose(libc);
    }
    return found;
  }();
  return function;
}

// Whether no writer can have touched the checked file since it was hashed:
// it is the sealed copy the check made, or its lease is still unbroken. Once
// a writer has tried to open a leased file the lease reads as broken, and
// after the kernel's lease-break time (45 s by default) the writer is let in.
// The copy is known by its identity, not by having seals: every file on
// tmpfs answers F_GET_SEALS, sealed or not.
bool unchanged_since_check(const CheckedFile& program) noexcept {
  const auto fd = static_cast<int>(program.file.get());
  if (program.sealed_copy && identify_file(program.file.get()) == program.sealed_copy) return true;
  return ::fcntl(fd, F_GETLEASE) == F_RDLCK;
}

OsError last_error() noexcept { return OsError{static_cast<std::uint32_t>(errno)}; }

// One attempt to run the program behind `program_fd`: the child's handles,
// or the error of the clone or of the child's exec.
std::variant<ChildHandles, OsError> spawn(int program_fd, const std::string& full_path, std::string_view arg) {
  posix::Pipe stderr_pipe;
  posix::Pipe error_pipe;
  if (!posix::make_pipe(stderr_pipe) || !posix::make_pipe(error_pipe)) return last_error();
  // Refused past the user's pipe allowance; the pipe then keeps its default size.
  ::fcntl(static_cast<int>(stderr_pipe.read.get()), F_SETPIPE_SZ, static_cast<int>(STDERR_PIPE_BYTES));

  std::string program_path = full_path;
  std::string argument(arg);
  std::array<char*, 3> argv{program_path.data(), argument.data(), nullptr};

  sigset_t all_signals;
  sigset_t own_mask;
  sigset_t no_signals;  // the program's mask: the service host blocks its control signals
  ::sigfillset(&all_signals);
  ::sigemptyset(&no_signals);
  posix::ChildExecPlan plan;
  plan.program_fd = program_fd;
  plan.stderr_fd = static_cast<int>(stderr_pipe.write.get());
  plan.error_fd = static_cast<int>(error_pipe.write.get());
  plan.keep_program_fd = starts_with_shebang(program_fd);
  plan.argv = argv.data();
  plan.envp = environ;
  plan.signal_mask = &no_signals;
  plan.open_file_limit = posix::startup_open_file_limit();

  const auto stack = std::make_unique<std::byte[]>(CHILD_STACK_BYTES);
  // No handler of this process may run in the child while it borrows our
  // memory: signals stay blocked until the child unblocks them all just
  // before exec.
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &own_mask);
  int pidfd = -1;
  const pid_t pid = libc_clone()(posix::run_child_exec, stack.get() + CHILD_STACK_BYTES,
                                 CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  const OsError clone_error = last_error();
  ::pthread_sigmask(SIG_SETMASK, &own_mask, nullptr);

  stderr_pipe.write.reset();
  error_pipe.write.reset();
  if (pid < 0) return clone_error;
  UniqueHandle process{pidfd};

  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(static_cast<int>(error_pipe.read.get()), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    terminate_and_wait(process.get());  // it has exited already: this only reaps it
    return OsError{static_cast<std::uint32_t>(exec_error)};
  }
  return ChildHandles{std::move(process), UniqueHandle{}, std::move(stderr_pipe.read), UniqueHandle{}};
}

}  // namespace

std::variant<ChildHandles, LaunchError> launch_child(const CheckedFile& program, std::string_view arg) {
  if (arg.find('\0') != std::string_view::npos) return LaunchError{LaunchError::Reason::nul_in_argument, {}};

  const int program_fd = static_cast<int>(program.file.get());
  std::variant<ChildHandles, OsError> spawned = OsError{ETXTBSY};
  if (unchanged_since_check(program)) spawned = spawn(program_fd, program.full_path, arg);
  if (auto* error = std::get_if<OsError>(&spawned); error != nullptr && error->code == ETXTBSY) {
    // A writer has come: while it waits on the lease it already counts as
    // open for writing, which makes the kernel refuse to execute the file,
    // and after the lease-break time it may have written. The content is
    // then run from a sealed copy, provided the copy still has the digest
    // that was accepted; otherwise the launch fails with ETXTBSY.
    const posix::SealedCopy copy = posix::make_sealed_copy(program.file.get());
    if (copy.file && sha256_of_file(copy.file.get()) == program.sha256) {
      spawned = spawn(static_cast<int>(copy.file.get()), program.full_path, arg);
    }
  }
  if (auto* error = std::get_if<OsError>(&spawned)) return LaunchError{LaunchError::Reason::os_error, *error};
  return std::get<ChildHandles>(std::move(spawned));
}

}  // namespace zelvora::platform
