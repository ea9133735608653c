// control_handler and the status record the service reports.
// Thread safety: no shared state; the SCM calls the handler on the main thread.

#include "service/windows/service_control.hpp"

namespace zelvora::service {

Control control_for_code(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return Control::stop;
    case SERVICE_CONTROL_PARAMCHANGE: return Control::parameter_change;
    case SERVICE_CONTROL_INTERROGATE: return Control::interrogate;
    default: return Control::other;
  }
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  return handle_control(control_for_code(control)) == ControlAnswer::done ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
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

}  // namespace zelvora::service
