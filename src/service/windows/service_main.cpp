// service_main and run_service: the runtime and the service body.
// Thread safety: service_main runs on the service main thread; the runtime's
// workers run whatever the control API puts on the io_context.

#include "service/windows/service_main.hpp"

#include <exception>
#include <string>
#include <optional>

#include <boost/asio/co_spawn.hpp>

#include "platform/platform.hpp"
#include "platform/win32/win32_text.hpp"
#include "service/hub/control_server.hpp"
#include "service/service_runtime.hpp"
#include "service/service_host.hpp"

namespace zelvora {
namespace {

// Builds the runtime and drives run_service on this thread until the body
// ends; returns at once, having reported nothing, when the runtime cannot be
// built.
void serve(StatusReporter& reporter) {
  std::optional<ServiceRuntime> runtime;
  try {
    runtime.emplace();
    runtime->start_workers();
  } catch (const std::exception&) {
    return;  // no runtime: no handler registered, no status reported
  }
  // The body's outcome is discarded: there is no one to tell. Its end stops
  // the io_context and so this thread's run().
  boost::asio::co_spawn(runtime->io(), run_service(reporter),
                        [&runtime](std::exception_ptr, std::optional<ServiceControlError>) { runtime->io().stop(); });
  runtime->io().run();
}

}  // namespace

void WINAPI service_main(DWORD, LPWSTR*) {
  // The handler's context: it lives in this frame, which only the end of the
  // process ends, because serve() never returns while the service runs.
  StatusReporter reporter;
  serve(reporter);
  // A service whose body has ended serves nothing. Ending the process without
  // a stopped report lets the service manager see the failure (and run its
  // recovery actions) instead of a service that still looks running.
  end_process_now(EXIT_NOT_SERVING);
}

boost::asio::awaitable<std::optional<ServiceControlError>> run_service(StatusReporter& reporter) {
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  {
    const std::wstring name = *platform::win32::to_utf16(SERVICE_NAME);  // plain ASCII
    status_handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, &reporter);
    if (status_handle == nullptr) co_return ServiceControlError{::GetLastError()};
  }
  // From here on a stop is reported through this handle.
  reporter.handle.store(status_handle);
  SERVICE_STATUS status = running_status();
  if (!::SetServiceStatus(status_handle, &status)) co_return ServiceControlError{::GetLastError()};
  // Running is reported before the listener exists: the address is bound
  // inside run_control_server.
  co_await run_control_server();
  co_return std::nullopt;
}

}  // namespace zelvora
