// Long work at a lowered priority, on a short-lived thread of its own.
// Thread safety: each call has its own thread; `work` runs on it alone.
//
// On Linux a nice value belongs to one thread, cannot be raised again without
// privilege, and passes to the processes that thread starts: lowering the
// caller itself would leave it, and every child it launches, below normal.

#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <system_error>
#include <thread>

#include "platform/system.hpp"

namespace zelvora::platform {

void run_at_low_priority(const std::function<void()>& work) {
  constexpr int BELOW_NORMAL_NICE = 10;
  std::exception_ptr failure;
  std::thread worker;
  try {
    worker = std::thread([&work, &failure] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BELOW_NORMAL_NICE);
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    return work();  // no thread to be had: run here, at the caller's priority
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelvora::platform
