#pragma once
// The Linux host's control handler: systemd speaks in signals, and each
// control signal stands for one Control of the service's vocabulary.
//
// Thread safety: control_handler shares no data with any other thread and
// takes no lock; it may be called from any thread.

#include <optional>

#include "service/control.hpp"

namespace zelvora::service {

// The control a signal stands for: SIGTERM and SIGINT stop, SIGHUP is a
// parameter change. nullopt for every other signal.
std::optional<Control> control_for_signal(int signal_number);

// Hands the control that `signal_number` stands for to handle_control; the
// answer goes nowhere, since a signal has no one to reply to. SIGTERM and
// SIGINT end the process with EXIT_STOPPED and do not return; every other
// signal changes nothing.
void control_handler(int signal_number);

}  // namespace zelvora::service
