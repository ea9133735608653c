#pragma once
// The Windows service host's vocabulary: the failed-call error, the control
// handler, the one status record and the console error line.
//
// Thread safety: everything here is a pure function except control_handler's
// stop, which ends the process; none of it shares data with other threads.

#include <windows.h>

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

// The handler registered with RegisterServiceCtrlHandlerExW. Stop ends the
// process at once with EXIT_STOPPED (standard output flushed, then
// ExitProcess) and does not return; interrogate does nothing and answers
// NO_ERROR; every other code does nothing and answers
// ERROR_CALL_NOT_IMPLEMENTED. Event type, event data and context are never read.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// The service's one status report: an own-process service, running, that
// accepts only the stop control.
SERVICE_STATUS running_status() noexcept;

// The name of the category an error code falls in ("uncategorized" for the
// codes the dispatcher reports).
std::string_view error_category_name(std::uint32_t code) noexcept;

// The console line for a failed call, with its line feed:
//   Error: service control call failed (code C, category K, message "M")
// where M is `message` with quotes, backslashes and control characters
// escaped by a backslash.
std::string format_error_line(ServiceControlError error, std::string_view message);

}  // namespace zelvora
