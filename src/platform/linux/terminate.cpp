// Termination of a launched child: SIGKILL through its pidfd, then an
// unbounded wait for its end. Errors (already ended, already reaped) change
// nothing. A process that is not this one's child (taken over after a
// restart) cannot be reaped here: its end is seen on its pidfd instead. The
// pidfd may be non-blocking (the reactor that watches it shares its file
// description): waitid then says EAGAIN while the process runs.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.hpp"

namespace zelvora::platform {
namespace {

ProcessEnd end_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ProcessEnd{info.si_status, std::nullopt};
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return ProcessEnd{std::nullopt, info.si_status};
  return ProcessEnd{};
}

// Whether the pidfd reads as ended; waits up to `timeout_ms` (-1: no limit).
bool pidfd_ended(int pidfd, int timeout_ms) {
  pollfd entry{pidfd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  // An invalid descriptor (POLLNVAL) cannot be waited for: taken as ended.
  return ready != 0;
}

}  // namespace

ProcessEnd terminate_and_wait(NativeHandle process) noexcept {
  const int pidfd = static_cast<int>(process);
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) == 0) return end_of(info);
    if (errno == EINTR) continue;
    if (errno == EAGAIN && pidfd_ended(pidfd, -1)) continue;
    if (errno == ECHILD) pidfd_ended(pidfd, -1);  // not our child: its pidfd says when it has gone
    return ProcessEnd{};
  }
}

// What the child started is not tracked on Linux: it runs on.
ProcessEnd end_child_and_wait(const ChildHandles& child) noexcept { return terminate_and_wait(child.process.get()); }

std::optional<ProcessEnd> reap_if_ended(NativeHandle process) noexcept {
  const int pidfd = static_cast<int>(process);
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) return std::nullopt;  // still running
      return end_of(info);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::nullopt;  // still running, said by a non-blocking pidfd
    if (errno == ECHILD && !pidfd_ended(pidfd, 0)) return std::nullopt;
    return ProcessEnd{};
  }
}

}  // namespace zelvora::platform
