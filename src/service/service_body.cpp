// The shared service body (rules in service_body.hpp).
// Thread safety: runs on the service main thread; the runtime's workers run
// whatever the control API puts on the io_context.

#include "service/service_body.hpp"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "control/control_server.hpp"
#include "platform/process.hpp"
#include "service/service_runtime.hpp"

namespace zelvora::service {

void run_service_main(ServiceManager& manager, std::vector<control::ControlListener> listeners) {
  std::optional<ServiceRuntime> runtime;
  try {
    runtime.emplace();
    runtime->start_workers();
  } catch (const std::exception&) {
    return;  // the runtime cannot be built: nothing reported, nothing to undo
  }
  // The body's outcome, success or a failed call, is discarded: there is no
  // one to tell. Its end stops the io_context and so this thread's run().
  boost::asio::co_spawn(
      runtime->io(), run_service(manager, std::move(listeners), runtime->connection_loops()),
      [&runtime](const std::exception_ptr&, const std::optional<ServiceControlError>&) { runtime->io().stop(); });
  runtime->io().run();
  // The body ended, so nothing serves: the process ends with a failure status
  // for the service manager to see (and restart it), rather than look alive.
  platform::end_process(EXIT_FAILURE);
}

namespace {

// Thrown from the listening callback to end serving when the status report
// fails; caught by run_service alone.
struct ReportFailed {};

}  // namespace

boost::asio::awaitable<std::optional<ServiceControlError>> run_service(
    ServiceManager& manager, std::vector<control::ControlListener> listeners,
    std::vector<boost::asio::any_io_executor> connection_loops) {
  if (auto error = manager.register_control_handler()) co_return error;
  // Running is reported once every listener is bound and listening, before
  // the first accept, so a service that says it runs has its port. A listener that
  // cannot be opened ends the process (status 1) before anything is reported.
  std::optional<ServiceControlError> failed_report;
  control::ControlServerOptions options;
  options.listeners = std::move(listeners);
  options.connection_loops = std::move(connection_loops);
  options.policy = manager.access_policy();
  options.log = manager.system_log();
  options.on_listening = [&manager, &failed_report](std::uint16_t) {
    failed_report = manager.report_running();
    if (failed_report) throw ReportFailed{};  // serving ends; the listener closes
  };
  try {
    // Serving has no end of its own: whatever ended it is a failure.
    const platform::OsError ended = co_await control::run_control_server(std::move(options));
    co_return ServiceControlError{"run_control_server", ended};
  } catch (const ReportFailed&) {
  }
  co_return failed_report;
}

}  // namespace zelvora::service
