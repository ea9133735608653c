// The process entry's side of the Windows service: hands the main thread to
// the SCM's control dispatcher with a table naming the one service. Started
// any other way, it writes one "Error: " line to standard error. Before
// either, it refuses to run from a location that others than administrators
// and its own account can change: one "Error: " line to standard error and to
// the event log, exit status 1.
// Thread safety: runs on the main thread, which the dispatcher then keeps.

#include <windows.h>

#include <optional>
#include <string>

#include "platform/handle.hpp"
#include "platform/process.hpp"
#include "service/service_host.hpp"
#include "service/windows/service_control.hpp"
#include "service/windows/own_location.hpp"
#include "service/windows/service_main.hpp"

namespace zelvora::service {
namespace {

void write_to_standard_error(const std::string& line) {
  const HANDLE error_handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error_handle == nullptr || error_handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  // One write of the whole line; a failed write is ignored.
  ::WriteFile(error_handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

int run_service_host() {
  if (const std::optional<std::string> problem = own_location_problem()) {
    write_to_standard_error(*problem);
    report_to_event_log(*problem);
    return EXIT_UNTRUSTED_LOCATION;
  }
  BOOL started = FALSE;
  ServiceControlError error{};
  {
    std::wstring name(SERVICE_NAME.begin(), SERVICE_NAME.end());  // plain ASCII
    SERVICE_TABLE_ENTRYW table[] = {
        {name.data(), service_main},
        {nullptr, nullptr},
    };
    started = ::StartServiceCtrlDispatcherW(table);
    if (!started) error = ServiceControlError{"StartServiceCtrlDispatcherW", {::GetLastError()}};
  }  // the converted name is released here
  // The dispatcher returns once the service has reported itself stopped, which
  // only the stop control does, after its answer went back to the manager.
  if (started) platform::end_process(EXIT_STOPPED);

  write_to_standard_error(format_error_line(error, platform::system_message(error.error)));
  return EXIT_NO_DISPATCHER;
}

}  // namespace zelvora::service
