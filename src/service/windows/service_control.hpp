#pragma once
// The Windows service host's vocabulary: the failed-call error, the control
// handler and the status reporter it answers a stop through, the two status
// records and the console error line.
//
// Thread safety: everything here is a pure function except control_handler's
// stop, which reports through a StatusReporter whose handle is published
// atomically, and end_process_now.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvora {

// A Windows call of the service host that failed, with the code that
// GetLastError gave right after it.
struct ServiceControlError {
  std::uint32_t code = 0;
};

// Exit status when the service is told to stop.
inline constexpr UINT EXIT_STOPPED = 0;
// Exit status when the service control dispatcher cannot be started.
inline constexpr int EXIT_NO_DISPATCHER = 1;
// Exit status when the service body has ended although nobody stopped it:
// the service manager counts it as a failure and runs its recovery actions.
inline constexpr UINT EXIT_NOT_SERVING = 1;

// Where the stop control is reported: the status handle of the registration
// (null until RegisterServiceCtrlHandlerExW has returned it) and the call that
// sends a status, SetServiceStatus unless a test puts a recorder there.
// control_handler gets it as its context, so it must outlive every control:
// service_main keeps it in a frame that the end of the process ends.
struct StatusReporter {
  std::atomic<SERVICE_STATUS_HANDLE> handle{nullptr};
  BOOL(WINAPI* set_status)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) = ::SetServiceStatus;
};

// The handler registered with RegisterServiceCtrlHandlerExW, with a
// StatusReporter as its context. Stop answers NO_ERROR and reports the
// stopped state (exit code 0) through the reporter from a thread of its own;
// the service manager then lets the dispatcher return and the process ends
// with EXIT_STOPPED (see run_service_host). When the report cannot be made
// (no handle yet, no thread, or the call fails) the process ends at once with
// EXIT_STOPPED instead, so a stop always stops. Interrogate does nothing and answers NO_ERROR; every
// other code does nothing and answers ERROR_CALL_NOT_IMPLEMENTED. Event type
// and event data are never read.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// Ends the process at once with `status`: standard output flushed, then
// ExitProcess. Threads still running are not unwound.
[[noreturn]] void end_process_now(UINT status) noexcept;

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

}  // namespace zelvora
