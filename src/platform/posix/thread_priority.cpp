// Per-thread scheduling priority: Linux applies setpriority to a thread id.
// Thread safety: affects only the calling thread.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace zelvora::platform {

void lower_current_thread_priority() noexcept {
  constexpr int BELOW_NORMAL = 10;
  const auto thread_id = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, thread_id, BELOW_NORMAL);
}

}  // namespace zelvora::platform
