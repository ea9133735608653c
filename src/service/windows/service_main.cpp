// service_main: the service control manager's side of the shared body.
// Thread safety: runs on the service main thread only.

#include "service/windows/service_main.hpp"

#include <string>
#include <vector>

#include "control/held_child.hpp"
#include "platform/system_log.hpp"
#include "service/service_body.hpp"
#include "service/service_host.hpp"
#include "service/windows/child_keeping.hpp"
#include "service/windows/control_groups.hpp"
#include "service/windows/service_control.hpp"

namespace zelvora::service {
namespace {

class ServiceControlManager final : public ServiceManager {
 public:
  ServiceControlManager() { reporter_.log = &log_; }

  std::optional<ServiceControlError> register_control_handler() override {
    const std::wstring name(SERVICE_NAME.begin(), SERVICE_NAME.end());  // plain ASCII
    const SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, &reporter_);
    if (handle == nullptr) return ServiceControlError{"RegisterServiceCtrlHandlerExW", {::GetLastError()}};
    reporter_.handle.store(handle);  // from here on a stop is reported through it
    return std::nullopt;
  }

  std::optional<ServiceControlError> report_running() override {
    SERVICE_STATUS status = running_status();
    if (!::SetServiceStatus(reporter_.handle.load(), &status))
      return ServiceControlError{"SetServiceStatus", {::GetLastError()}};
    return std::nullopt;
  }

  // The administrator's ControlGroups, read and resolved once, at start;
  // what names nobody goes to the service's log and is left out.
  control::AccessPolicy access_policy() const override {
    std::vector<std::string> problems;
    control::AccessPolicy policy = read_control_groups(CONTROL_GROUPS_KEY, problems);
    for (const std::string& problem : problems) {
      log_.write({platform::LogPriority::warning, "ControlGroups: " + problem, {}});
    }
    return policy;
  }

  std::optional<platform::SystemLog> system_log() const override { return log_; }

 private:
  // The service's event source, registered once for the process: the server
  // and its audit trail share it through copies, and the stop is recorded
  // through it.
  platform::SystemLog log_ = platform::SystemLog::for_service();
  // The handler's context (pointing at log_). It lives as long as the manager, in service_main's
  // frame, which only the end of the process ends (run_service_main never
  // returns while the service runs). The status handle needs no release.
  StatusReporter reporter_;
};

}  // namespace

void WINAPI service_main(DWORD, LPWSTR*) {
  // The child the previous process of this service held, if it still runs,
  // is taken back before serving begins.
  control::keep_held_child_with(make_child_keeper());
  take_back_child();
  ServiceControlManager manager;
  run_service_main(manager);
}

}  // namespace zelvora::service
