// The shared service body (rules in service_body.hpp).
// Thread safety: runs on the service main thread; the runtime's workers run
// whatever the control API puts on the io_context.

#include "service/service_body.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "control/control_server.hpp"
#include "service/service_runtime.hpp"

namespace zelvora::service {

void run_service_main(ServiceManager& manager) {
  std::optional<ServiceRuntime> runtime;
  try {
    runtime.emplace();
    runtime->start_workers();
  } catch (const std::exception&) {
    return;  // the runtime cannot be built: nothing reported, nothing to undo
  }
  // The body's outcome, success or a failed call, is discarded: there is no
  // one to tell. Its end stops the io_context and so this thread's run().
  boost::asio::co_spawn(runtime->io(), run_service(manager),
                        [&runtime](std::exception_ptr, std::optional<ServiceControlError>) { runtime->io().stop(); });
  runtime->io().run();
  runtime->shut_down();
}

boost::asio::awaitable<std::optional<ServiceControlError>> run_service(ServiceManager& manager) {
  if (auto error = manager.register_control_handler()) co_return error;
  if (auto error = manager.report_running()) co_return error;
  // Running is reported before the listener exists: the address is bound
  // inside run_control_server.
  co_await run_control_server();
  co_return std::nullopt;
}

}  // namespace zelvora::service
