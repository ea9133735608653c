#pragma once
// The service's life once its host is connected to the service manager, the
// same under every manager: service_main's body builds the runtime and
// drives run_service, which registers for controls and runs the control
// API's server for as long as the process lives, making the one status
// report as soon as the server listens. The host supplies the manager's side through a ServiceManager.
//
// Thread safety: run_service_main runs once, on the service main thread;
// run_service is awaited by it alone, and the ServiceManager is used by that
// thread only.

#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/control_server.hpp"
#include "control/access_policy.hpp"
#include "platform/system_log.hpp"
#include "service/control.hpp"

namespace zelvora::service {

// What the body needs of a service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Arranges for the manager's controls to reach handle_control.
  virtual std::optional<ServiceControlError> register_control_handler() = 0;
  // The one status report: running, stop accepted.
  virtual std::optional<ServiceControlError> report_running() = 0;
  // Who may start and stop, as the administrator configured the service.
  virtual control::AccessPolicy access_policy() const { return {}; }
  // Where the service's records go (its life and the audit trail); nullopt:
  // platform::SystemLog::for_service(), opened by the control server.
  virtual std::optional<platform::SystemLog> system_log() const { return std::nullopt; }
};

// Builds the runtime (an event loop per logical processor, each run by a
// worker thread of its own, for the connections, and the main io_context,
// run by the calling thread) and runs run_service on this thread.
// Returns at once, having reported nothing, when the runtime cannot be
// built; when run_service completes, whatever its outcome, the process ends
// with status 1: nothing serves any more. `listeners` are the ones the
// service manager opened (systemd's socket unit), if any.
void run_service_main(ServiceManager& manager, std::vector<control::ControlListener> listeners = {});

// Registers for controls, then awaits run_control_server (serving
// `listeners` and opening the addresses they leave out), reporting running
// once every listener is bound and listening; the connections are served on
// `connection_loops` (each run by one thread alone), or, without them, on
// strands of the calling io_context. Completes with the failed call
// when the registration or the report fails (serving then ends), or when the
// server ends (its error, as "run_control_server"). A listener that cannot be opened ends the
// process with status 1, nothing reported.
boost::asio::awaitable<std::optional<ServiceControlError>> run_service(
    ServiceManager& manager, std::vector<control::ControlListener> listeners = {},
    std::vector<boost::asio::any_io_executor> connection_loops = {});

}  // namespace zelvora::service
