// control_handler, the stop report, and the status records the service
// reports.
// Thread safety: the handler reads only the reporter's atomic handle; the SCM
// calls it on the dispatcher thread.

#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "service/windows/service_control.hpp"

namespace zelvora::service {
namespace {

// Reports the stopped state, or, when that cannot be done, ends the process:
// a stop always stops.
void report_stopped_or_end(StatusReporter& reporter, SERVICE_STATUS_HANDLE handle) noexcept {
  SERVICE_STATUS status = stopped_status();
  if (!reporter.set_status(handle, &status)) platform::end_process(EXIT_STOPPED);
}

// The report is made on a thread of its own so that the answer to the stop
// is on its way before it: the dispatcher returns once it sees the report and
// the process ends there. Where the dispatcher runs the handler on a thread
// apart from the one it returns on (Wine), a report made here could end the
// process before the answer is written. No call into the hub: a child it
// holds keeps running.
DWORD answer_stop(StatusReporter* reporter) {
  if (reporter != nullptr && reporter->log != nullptr) reporter->log->write(stopping_record());
  const SERVICE_STATUS_HANDLE handle = reporter != nullptr ? reporter->handle.load() : nullptr;
  if (handle == nullptr) platform::end_process(EXIT_STOPPED);
  try {
    std::thread([reporter, handle] { report_stopped_or_end(*reporter, handle); }).detach();
  } catch (const std::system_error&) {
    platform::end_process(EXIT_STOPPED);
  }
  return NO_ERROR;
}

}  // namespace

Control control_for_code(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return Control::stop;
    case SERVICE_CONTROL_PARAMCHANGE: return Control::parameter_change;
    case SERVICE_CONTROL_INTERROGATE: return Control::interrogate;
    default: return Control::other;
  }
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  const Control mapped = control_for_code(control);
  if (mapped == Control::stop) return answer_stop(static_cast<StatusReporter*>(context));
  return handle_control(mapped) == ControlAnswer::done ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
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

}  // namespace zelvora::service
