// The process's one way to end itself (Windows).

#include <windows.h>

#include <cstdio>

#include "platform/process.hpp"

namespace zelvora::platform {

void end_process(int status) noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
  // ExitProcess, not exit: exit would run static destructors and atexit
  // handlers while other threads are still inside their work.
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace zelvora::platform
