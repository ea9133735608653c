// control_handler, the process end behind a stop, and the status records the
// service reports.
// Thread safety: the handler reads only the reporter's atomic handle; the SCM
// calls it on the dispatcher thread.

#include <cstdio>
#include <system_error>
#include <thread>

#include "service/windows/service_control.hpp"

namespace zelvora {
namespace {

// Reports the stopped state, or, when that cannot be done, ends the process:
// a stop always stops.
void report_stopped_or_end(StatusReporter& reporter, SERVICE_STATUS_HANDLE handle) noexcept {
  SERVICE_STATUS status = stopped_status();
  if (!reporter.set_status(handle, &status)) end_process_now(EXIT_STOPPED);
}

}  // namespace

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      // The report is made on a thread of its own so that this answer is on
      // its way before it: the dispatcher returns once it sees the report and
      // the process ends there. Where the dispatcher runs the handler on a
      // thread apart from the one it returns on (Wine), a report made here
      // could end the process before the answer is written. No call into
      // the hub: a child it holds keeps running.
      auto* reporter = static_cast<StatusReporter*>(context);
      const SERVICE_STATUS_HANDLE handle = reporter != nullptr ? reporter->handle.load() : nullptr;
      if (handle == nullptr) end_process_now(EXIT_STOPPED);
      try {
        std::thread([reporter, handle] { report_stopped_or_end(*reporter, handle); }).detach();
      } catch (const std::system_error&) {
        end_process_now(EXIT_STOPPED);
      }
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void end_process_now(UINT status) noexcept {
  std::fflush(stdout);
  ::ExitProcess(status);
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

SERVICE_STATUS stopped_status() noexcept {
  SERVICE_STATUS status = running_status();
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwControlsAccepted = 0;
  return status;
}

}  // namespace zelvora
