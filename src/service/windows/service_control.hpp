#pragma once
// The Windows service host's vocabulary: the control handler, which maps the
// service control manager's codes onto the service's controls, the one
// status record and the console error line.
//
// Thread safety: everything here is a pure function except control_handler's
// stop, which ends the process; none of it shares data with other threads.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/control.hpp"

namespace zelvora::service {

// Exit status when the service control dispatcher cannot be started.
inline constexpr int EXIT_NO_DISPATCHER = 1;

// The Control a service control code stands for: SERVICE_CONTROL_STOP,
// SERVICE_CONTROL_PARAMCHANGE and SERVICE_CONTROL_INTERROGATE have their own;
// every other code, defined by Windows or not, is Control::other.
Control control_for_code(DWORD control);

// The handler registered with RegisterServiceCtrlHandlerExW: hands the
// control to handle_control and answers NO_ERROR for done and
// ERROR_CALL_NOT_IMPLEMENTED for not_implemented. Stop ends the process at
// once with EXIT_STOPPED and does not return. Event type, event data and
// context are never read.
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

}  // namespace zelvora::service
