// Control signals: blocked everywhere, received by sigwait on the main thread.
// Thread safety: see control_signals.hpp.

#include "service/linux/control_signals.hpp"

#include <pthread.h>

#include <csignal>

#include "platform/process.hpp"
#include "service/linux/control_handler.hpp"

namespace zelvora::service {
namespace {

sigset_t control_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void take_control_signals() {
  const sigset_t set = control_signal_set();
  // Neither call can fail with valid arguments; if one did, the host could
  // not be stopped, which is an internal failure.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    platform::end_process_on_internal_failure("cannot block the control signals");
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) platform::end_process_on_internal_failure("cannot ignore SIGPIPE");
}

void dispatch_control_signals() {
  const sigset_t set = control_signal_set();
  for (;;) {
    int signal_number = 0;
    if (::sigwait(&set, &signal_number) != 0) continue;
    control_handler(signal_number);
  }
}

}  // namespace zelvora::service
