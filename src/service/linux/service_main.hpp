#pragma once
// The service's life under systemd: service_main builds the runtime and
// drives run_service, which makes the one status report and then runs the
// control API's server for as long as the process lives.
//
// Thread safety: service_main runs once, on a thread of its own; run_service
// is awaited by service_main alone.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "service/linux/notify_socket.hpp"

namespace zelvora {

// Builds the runtime (an io_context run by one worker thread per logical
// processor and by the calling thread), runs run_service to completion and
// shuts the runtime down. Returns at once, having reported nothing, when the
// runtime cannot be built; otherwise returns only if run_service completes.
void service_main(NotifyAddress notify_address);

// Reports READY=1 to the service manager, then awaits run_control_server.
// Completes with the failed call when the report cannot be sent, and with
// nullopt if the server ever ends.
boost::asio::awaitable<std::optional<ServiceControlError>> run_service(NotifyAddress notify_address);

}  // namespace zelvora
