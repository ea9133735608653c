// The process's one way to end itself (Linux).

#include <unistd.h>

#include <cstdio>

#include "platform/process.hpp"

namespace zelvora::platform {

void end_process(int status) noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit, not exit: exit would run static destructors and atexit handlers
  // while other threads are still inside their work.
  ::_exit(status);
}

}  // namespace zelvora::platform
