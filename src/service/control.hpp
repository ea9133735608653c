#pragma once
// The service's control vocabulary, the same under every service manager:
// each host maps its manager's requests (Windows control codes, systemd's
// signals) onto a Control, hands it to handle_control and maps the answer
// back.
//
// Thread safety: handle_control shares no data with any other thread and
// takes no lock; it may be called from any thread.

#include <string_view>

#include "platform/handle.hpp"
#include "platform/system_log.hpp"

namespace zelvora::service {

// The controls a service manager can send, in the service's own words.
enum class Control {
  stop,              // end the service
  parameter_change,  // the service's settings changed (it has none)
  interrogate,       // report the current status again (it is unchanged)
  other,             // anything else a manager may send, known or not
};

// The answer to a control that returns.
enum class ControlAnswer {
  done,             // handled (Windows: NO_ERROR)
  not_implemented,  // refused (Windows: ERROR_CALL_NOT_IMPLEMENTED)
};

// Exit status of the process when the service is told to stop.
inline constexpr int EXIT_STOPPED = 0;

// Handles one control. Stop ends the process at once with EXIT_STOPPED
// (standard output flushed first; no destructors, no call into the hub, so
// a child the hub holds keeps running) and never returns. Interrogate does
// nothing and answers done; every other control does nothing and answers
// not_implemented.
ControlAnswer handle_control(Control control);

// The system-log record of the service's stop, which every host writes
// when its manager tells the service to stop.
platform::LogRecord stopping_record();

// A call towards the service manager that failed, with the OS error it
// reported right after the call.
struct ServiceControlError {
  std::string_view call;  // the name of the failed call, a string literal
  platform::OsError error;
};

}  // namespace zelvora::service
