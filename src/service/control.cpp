// handle_control: what the service does for each control.
// Thread safety: stateless.

#include "service/control.hpp"

#include "platform/process.hpp"
#include "platform/system_log.hpp"

namespace zelvora::service {

ControlAnswer handle_control(Control control) {
  switch (control) {
    case Control::stop:
      // The service's life is in the system log: its listening, and this.
      platform::SystemLog::for_service().write(stopping_record());
      platform::end_process(EXIT_STOPPED);
    case Control::interrogate: return ControlAnswer::done;
    case Control::parameter_change:
    case Control::other: break;
  }
  return ControlAnswer::not_implemented;
}

platform::LogRecord stopping_record() {
  platform::LogRecord record;
  record.priority = platform::LogPriority::notice;
  record.message = "stopping: the service manager asked the service to stop";
  record.event = platform::LogEvent::stopping;
  return record;
}

}  // namespace zelvora::service
