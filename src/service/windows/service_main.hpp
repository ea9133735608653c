#pragma once
// The service's life under the Windows service control manager: service_main
// builds the runtime and drives run_service, which registers control_handler,
// makes the one status report and then runs the control API's server for as
// long as the process lives.
//
// Thread safety: the SCM calls service_main once, on a thread of its own;
// run_service is awaited by service_main alone.

#include <windows.h>

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "service/windows/service_control.hpp"

namespace zelvora {

// The service main routine of the dispatch table. The start arguments are
// ignored. Returns at once, having reported nothing, when the runtime cannot
// be built; otherwise returns only if run_service completes.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

// Registers control_handler, reports the service running (stop accepted), then
// awaits run_control_server. Completes with the failed call's error when the
// registration or the report fails, and with nullopt if the server ever ends.
boost::asio::awaitable<std::optional<ServiceControlError>> run_service();

}  // namespace zelvora
