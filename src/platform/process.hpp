#pragma once
// Processes: launching the checked program, ending it, and ending this
// process.
//
// Thread safety: every function may be called from any thread at any time.

#include <cstddef>
#include <string_view>
#include <variant>

#include "platform/file.hpp"
#include "platform/handle.hpp"
#include "platform/process_end.hpp"

namespace zelvora::platform {

// The handles of one launched child. `process` identifies it for termination
// and waiting (a pidfd on Linux, a process HANDLE on Windows); `thread` is the
// primary thread (Windows only, held to be closed); `stderr_read` is the read
// end of its standard-error pipe; `job` (Windows only) is the job object the
// child runs in, which everything it starts joins too. Closing the handles
// ends nothing: the child and what it started run on.
struct ChildHandles {
  UniqueHandle process;
  UniqueHandle thread;
  UniqueHandle stderr_read;
  UniqueHandle job;
};

// Why a launch failed. The caller turns it into the text a client reads.
struct LaunchError {
  enum class Reason {
    os_error,               // `os_error` says what the system refused
    nul_in_argument,        // the argument (or the path) holds a NUL character
    unsafe_batch_argument,  // Windows: cmd.exe could misread the argument of a .bat/.cmd
    not_in_code_page,       // Windows: the argument or the path does not survive the
                            // system's ANSI code page unchanged (best fit could split it)
    changed_after_check,    // Windows: the file was written after it was hashed
  };
  Reason reason = Reason::os_error;
  OsError os_error;  // set for Reason::os_error only
};

// What the child's standard-error pipe is asked to hold (Linux's default is
// 64 KiB): room for a child writing flat out to go on writing while its
// reader is busy with what it took. Windows takes the size as a suggestion;
// on Linux a user past its pipe allowance keeps the default size.
inline constexpr std::size_t STDERR_PIPE_BYTES = 256 * 1024;

// Launches the checked file with `arg` as its only argument, standard error
// on a new pipe of STDERR_PIPE_BYTES, and no other handle of this process.
// Linux: standard input and output inherited. Windows: standard input and
// output on the null device; the launch either ends with the child running
// or with no child at all (a child is never left suspended, not even when
// this process ends during the launch).
std::variant<ChildHandles, LaunchError> launch_child(const CheckedFile& program, std::string_view arg);

// Terminates the child with exit code 1 (SIGKILL on Linux), waits for its
// end without a time limit and reaps it. Returns how it ended (nothing known
// for a process this one did not start, or one already reaped). Failures
// (already ended, already reaped) are ignored.
ProcessEnd terminate_and_wait(NativeHandle process) noexcept;

// Ends `child` as terminate_and_wait does, and with it everything it started
// that the system keeps with it (Windows: every process in its job, with exit
// code 1; Linux: the child alone). Returns how the child ended.
ProcessEnd end_child_and_wait(const ChildHandles& child) noexcept;

// Ends this process at once with `status`: buffered standard output and
// error flushed, then every thread ends where it is (_exit; ExitProcess on
// Windows). No destructor, atexit handler or unwinding runs, so no other
// thread can observe a half-finished operation. The only way the service
// ends its own process.
[[noreturn]] void end_process(int status) noexcept;

// Exit status after an internal failure.
inline constexpr int EXIT_INTERNAL_FAILURE = 1;

// An internal failure (a broken invariant, a thread or resource the service
// cannot run without): writes `reason` and a line feed to standard error,
// then end_process(EXIT_INTERNAL_FAILURE).
[[noreturn]] void end_process_on_internal_failure(std::string_view reason) noexcept;

}  // namespace zelvora::platform
