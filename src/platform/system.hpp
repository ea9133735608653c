#pragma once
// The system: processor count and thread priority.
//
// Thread safety: every function may be called from any thread at any time.

#include <functional>

namespace zelvora::platform {

// Number of logical processors, at least 1.
unsigned logical_processor_count() noexcept;

// Runs `work` below normal priority (nice 10 on Linux, THREAD_PRIORITY_BELOW_NORMAL
// on Windows) and returns when it is done, rethrowing what it threw: for
// long work that must give way to the control server. The caller's priority
// is as before afterwards, so what it launches next runs at normal priority.
// When the priority cannot be lowered, `work` runs at the caller's.
void run_at_low_priority(const std::function<void()>& work);

}  // namespace zelvora::platform
