// control_handler and the immediate process end behind the stop control.
// Thread safety: no shared state; callable from any thread.

#include <unistd.h>

#include <cstdio>

#include "service/linux/service_control.hpp"

namespace zelvora {

std::uint32_t control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      end_process_now(EXIT_STOPPED);
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void end_process_now(int status) noexcept {
  std::fflush(stdout);
  // _exit, not exit: exit would run static destructors and atexit handlers
  // while the runtime's threads are still inside their work.
  ::_exit(status);
}

std::optional<std::uint32_t> control_code_for_signal(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
    case SIGINT:
      return SERVICE_CONTROL_STOP;
    case SIGHUP:
      return SERVICE_CONTROL_PARAMCHANGE;
    default:
      return std::nullopt;
  }
}

}  // namespace zelvora
