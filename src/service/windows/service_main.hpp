#pragma once
// The service's life under the Windows service control manager: service_main
// runs the shared service body with the manager's side of it. The stop
// control reports the stopped state (control_handler).
//
// Thread safety: the SCM calls service_main once, on a thread of its own.

#include <windows.h>

namespace zelvora::service {

// The service main routine of the dispatch table. The start arguments are
// ignored. Runs the service body (run_service_main) with a service manager
// that registers control_handler with RegisterServiceCtrlHandlerExW (with
// its StatusReporter as the context) and
// reports running_status() with SetServiceStatus. Returns at once, having
// reported nothing, when the runtime cannot be built; otherwise returns only
// if the body ends.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

}  // namespace zelvora::service
