#pragma once
// The Windows service host's vocabulary: the control handler, which maps the
// service control manager's codes onto the service's controls, the status
// reporter a stop is answered through, the two status records and the
// console error line.
//
// Thread safety: everything here is a pure function except control_handler's
// stop, which ends the process; none of it shares data with other threads.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_log.hpp"
#include "service/control.hpp"

namespace zelvora::service {

// Exit status when the service control dispatcher cannot be started.
inline constexpr int EXIT_NO_DISPATCHER = 1;

// The Control a service control code stands for: SERVICE_CONTROL_STOP,
// SERVICE_CONTROL_PARAMCHANGE and SERVICE_CONTROL_INTERROGATE have their own;
// every other code, defined by Windows or not, is Control::other.
Control control_for_code(DWORD control);

// Where the stop control is reported: the status handle of the registration
// (null until RegisterServiceCtrlHandlerExW has returned it), the call that
// sends a status, SetServiceStatus unless a test puts a recorder there, and
// the service's system log, where the stop is recorded (none: not recorded).
// control_handler gets it as its context, so it must outlive every control:
// service_main keeps it in a frame that only the end of the process ends.
struct StatusReporter {
  std::atomic<SERVICE_STATUS_HANDLE> handle{nullptr};
  BOOL(WINAPI* set_status)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) = ::SetServiceStatus;
  const platform::SystemLog* log = nullptr;
};

// The handler registered with RegisterServiceCtrlHandlerExW, with a
// StatusReporter as its context. Stop writes stopping_record() to the
// reporter's log, answers NO_ERROR and reports the
// stopped state (exit code 0) through the reporter from a thread of its own;
// the dispatcher then returns and the process ends with EXIT_STOPPED (see
// run_service_host). When the report cannot be made (no handle yet, no
// thread, or the call fails) the process ends at once with EXIT_STOPPED
// instead, so a stop always stops. Every other control goes to
// handle_control: NO_ERROR for done, ERROR_CALL_NOT_IMPLEMENTED for
// not_implemented. Event type and event data are never read.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
// The status reported once the service serves: an own-process service,
// running, that accepts only the stop control.
SERVICE_STATUS running_status() noexcept;

// The status reported when the stop control arrives: stopped, exit code 0,
// no control accepted.
SERVICE_STATUS stopped_status() noexcept;

// The name of the category an error code falls in ("uncategorized" for the
// codes the dispatcher reports).
std::string_view error_category_name(std::uint32_t code) noexcept;

// The console line for a failed call, with its line feed:
//   Error: service control call failed (code C, category K, message "M")
// where M is `message` with quotes, backslashes and control characters
// escaped by a backslash.
std::string format_error_line(ServiceControlError error, std::string_view message);

}  // namespace zelvora::service
