// Processor count for sizing the runtime's worker pool.

#include <windows.h>

#include "platform/system.hpp"

namespace zelvora::platform {

unsigned logical_processor_count() noexcept {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1U;
}

}  // namespace zelvora::platform
