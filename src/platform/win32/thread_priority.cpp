// Per-thread scheduling priority on Windows.
// Thread safety: affects only the calling thread.

#include <windows.h>

#include "platform/platform.hpp"

namespace zelvora::platform {

void lower_current_thread_priority() noexcept { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace zelvora::platform
