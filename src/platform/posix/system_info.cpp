// Processor count for sizing the runtime's worker pool, and thread priority.

#include <sys/resource.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace zelvora::platform {

unsigned logical_processor_count() noexcept {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1U;
}

void lower_current_thread_priority() noexcept {
  // On Linux the nice value belongs to the thread (the "process" here is the
  // calling thread's id), so the rest of the service keeps its own.
  constexpr int BELOW_NORMAL_NICE = 10;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BELOW_NORMAL_NICE);
}

}  // namespace zelvora::platform
