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
      platform::SystemLog::for_service().write(
          {platform::LogPriority::notice, "stopping: the service manager asked the service to stop", {}});
      platform::end_process(EXIT_STOPPED);
    case Control::interrogate: return ControlAnswer::done;
    case Control::parameter_change:
    case Control::other: break;
  }
  return ControlAnswer::not_implemented;
}

}  // namespace zelvora::service
