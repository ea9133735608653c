// control_handler and the status record the service reports.
// Thread safety: no shared state; the SCM calls the handler on the main thread.

#include <cstdio>

#include "service/windows/service_control.hpp"

namespace zelvora {

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // The orderly process exit: buffered output flushed, then every thread
      // ends where it is. No status report, no call into the hub: a child the
      // hub holds keeps running.
      std::fflush(stdout);
      ::ExitProcess(EXIT_STOPPED);
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

SERVICE_STATUS running_status() noexcept {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_RUNNING;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = 0;
  status.dwWaitHint = 0;
  return status;
}

}  // namespace zelvora
