// service_main and run_service: the runtime and the service body.
// Thread safety: service_main runs on the service main thread; the runtime's
// workers run whatever the control API puts on the io_context.

#include "service/linux/service_main.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>

#include "platform/platform.hpp"
#include "control/control_server.hpp"
#include "service/service_runtime.hpp"

namespace zelvora {
void service_main(NotifyAddress notify_address) {
  std::optional<ServiceRuntime> runtime;
  try {
    runtime.emplace();
    runtime->start_workers();
  } catch (const std::exception&) {
    return;  // the runtime cannot be built: nothing reported, nothing to undo
  }

  // The body's outcome, success or a failed report, is discarded: there is no
  // one to tell. Its end stops the io_context and so this thread's run().
  boost::asio::co_spawn(runtime->io(), run_service(std::move(notify_address)),
                        [&runtime](const std::exception_ptr&, std::optional<ServiceControlError>) { runtime->io().stop(); });
  runtime->io().run();
  runtime->shut_down();
}

boost::asio::awaitable<std::optional<ServiceControlError>> run_service(NotifyAddress notify_address) {
  // The control handler needs no registration here: the main thread has been
  // waiting for control signals since before this thread existed.
  if (auto error = send_notification(notify_address, "READY=1")) co_return error;
  co_await run_control_server();
  co_return std::nullopt;
}

}  // namespace zelvora
