// Processor count for sizing the runtime's worker pool, and thread priority.

#include <windows.h>

#include "platform/platform.hpp"

namespace zelvora::platform {

unsigned logical_processor_count() noexcept {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1U;
}

void lower_current_thread_priority() noexcept {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace zelvora::platform
