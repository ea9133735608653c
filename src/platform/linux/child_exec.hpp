#pragma once
// The code that runs in a freshly cloned child between clone() and exec.
//
// The child shares the parent's memory (CLONE_VM | CLONE_VFORK) while the
// parent waits, so it may only make raw system calls: no allocation, no
// locks, no library state. This unit is built without sanitizers for the
// same reason.
// Thread safety: run_child_exec runs in the child only, on a plan that the
// launching thread keeps unchanged until the child has executed or exited.

#include <signal.h>

#include <optional>

#include "platform/linux/open_file_limit.hpp"

namespace zelvora::platform::posix {

struct ChildExecPlan {
  int program_fd = -1;           // the checked file, executed through its descriptor
  int stderr_fd = -1;            // write end of the standard-error pipe, becomes 2
  int error_fd = -1;             // close-on-exec; carries errno back when exec fails
  bool keep_program_fd = false;  // "#!" scripts: the interpreter opens /dev/fd/N
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const sigset_t* signal_mask = nullptr;  // the program's signal mask, set just before exec
  // The program's soft and hard RLIMIT_NOFILE; left as inherited when unset.
  std::optional<OpenFileLimit> open_file_limit;
};

// Entry point for clone(): `plan` points to a ChildExecPlan. Never returns:
// it executes the program or writes errno to error_fd and exits with 127.
int run_child_exec(void* plan);

}  // namespace zelvora::platform::posix
