// Long work at a lowered priority: the calling thread is lowered for its
// duration. A thread's priority is its own on Windows (a process it creates
// does not inherit it), and it can be raised again.
// Thread safety: changes the calling thread only.

#include <windows.h>

#include "platform/system.hpp"

namespace zelvora::platform {

void run_at_low_priority(const std::function<void()>& work) {
  const HANDLE self = ::GetCurrentThread();
  const int before = ::GetThreadPriority(self);
  if (before == THREAD_PRIORITY_ERROR_RETURN || ::SetThreadPriority(self, THREAD_PRIORITY_BELOW_NORMAL) == 0) {
    return work();
  }
  struct Restore {
    HANDLE thread;
    int priority;
    ~Restore() { ::SetThreadPriority(thread, priority); }
  } restore{self, before};
  work();
}

}  // namespace zelvora::platform
