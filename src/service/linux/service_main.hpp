#pragma once
// The service's life under systemd: service_main runs the shared service
// body with systemd's side of it, the notify socket.
//
// Thread safety: service_main runs once, on a thread of its own.

#include <vector>

#include "control/control_server.hpp"
#include "control/access_policy.hpp"
#include "service/linux/notify_socket.hpp"

namespace zelvora::service {

// Runs the service body (run_service_main) with a service manager that
// needs no registration (the main thread has been waiting for control
// signals since before this thread existed) and reports running as the
// datagram "READY=1" to `notify_address`, serving `listeners` (those of the
// socket unit; none: the server opens its own) under `policy`. Returns at
// once, having reported nothing, when the runtime cannot be built; otherwise
// returns only if the body ends.
void service_main(NotifyAddress notify_address, std::vector<control::ControlListener> listeners,
                  control::AccessPolicy policy);

}  // namespace zelvora::service
