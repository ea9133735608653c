#pragma once
// The service host: the process's connection to its service manager. The
// build compiles exactly one backend: service/linux/ (systemd's notify
// protocol) or service/windows/ (the Windows service control manager).
//
// Thread safety: run_service_host is called once, by main, before any other
// thread exists.

#include <string_view>

namespace zelvora::service {

// The only name the service gives itself towards its service manager.
inline constexpr std::string_view SERVICE_NAME = "ZelvoraHelperService";

// Runs the process as the service. Returns only when the process was not
// started by a service manager (after one "Error: " line on standard error),
// with the process's exit status; otherwise the process ends from inside the
// host. The command line and the environment are never read as configuration.
int run_service_host();

}  // namespace zelvora::service
