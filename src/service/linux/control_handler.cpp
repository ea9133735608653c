// control_handler: control signals mapped onto the service's controls.
// Thread safety: no shared state; callable from any thread.

#include "service/linux/control_handler.hpp"

#include <csignal>

namespace zelvora::service {

std::optional<Control> control_for_signal(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
    case SIGINT: return Control::stop;
    case SIGHUP: return Control::parameter_change;
    default: return std::nullopt;
  }
}

void control_handler(int signal_number) {
  if (std::optional<Control> control = control_for_signal(signal_number)) handle_control(*control);
}

}  // namespace zelvora::service
