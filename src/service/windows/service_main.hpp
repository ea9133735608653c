#pragma once
// The service's life under the Windows service control manager: service_main
// builds the runtime and drives run_service, which registers control_handler,
// reports the service running and then runs the control API's server for as
// long as the process lives. The stop control reports the stopped state
// (control_handler).
//
// Thread safety: the SCM calls service_main once, on a thread of its own;
// run_service is awaited by service_main alone.

#include <windows.h>

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "service/windows/service_control.hpp"

namespace zelvora {

// The service main routine of the dispatch table. The start arguments are
// ignored. Never returns: when the runtime cannot be built or run_service
// completes, the process ends with EXIT_NOT_SERVING, having reported no
// stopped state.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

// Registers control_handler with `reporter` as its context, hands the status
// handle to the reporter, reports the service running (stop accepted), then
// awaits run_control_server. Completes with the failed call's error when the
// registration or the report fails, and with nullopt if the server ever ends.
// `reporter` must outlive the process's last control.
boost::asio::awaitable<std::optional<ServiceControlError>> run_service(StatusReporter& reporter);

}  // namespace zelvora
