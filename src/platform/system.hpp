#pragma once
// The system: processor count, thread priority and the environment.
//
// Thread safety: every function may be called from any thread at any time.

#include <functional>
#include <optional>
#include <string>

namespace zelvora::platform {

// Number of logical processors, at least 1.
unsigned logical_processor_count() noexcept;

// Runs `work` below normal priority (nice 10 on Linux, THREAD_PRIORITY_BELOW_NORMAL
// on Windows) and returns when it is done, rethrowing what it threw: for
// long work that must give way to the control server. The caller's priority
// is as before afterwards, so what it launches next runs at normal priority.
// When the priority cannot be lowered, `work` runs at the caller's.
void run_at_low_priority(const std::function<void()>& work);

// Reads the environment variable `name` and removes it from this process's
// environment, so that launched programs never see it; nullopt when unset.
// Changes the environment: call it while no other thread reads it.
std::optional<std::string> take_environment_variable(const char* name);

}  // namespace zelvora::platform
