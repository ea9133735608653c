// Termination of a launched child: SIGKILL through its pidfd, then an
// unbounded wait for its end. Errors (already ended, already reaped) change
// nothing.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.hpp"

namespace zelvora::platform {

void terminate_and_wait(NativeHandle process) noexcept {
  const int pidfd = static_cast<int>(process);
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace zelvora::platform
