// service_main: the service control manager's side of the shared body.
// Thread safety: runs on the service main thread only.

#include "service/windows/service_main.hpp"

#include <string>

#include "service/service_body.hpp"
#include "service/service_host.hpp"
#include "service/windows/service_control.hpp"

namespace zelvora::service {
namespace {

class ServiceControlManager final : public ServiceManager {
 public:
  std::optional<ServiceControlError> register_control_handler() override {
    const std::wstring name(SERVICE_NAME.begin(), SERVICE_NAME.end());  // plain ASCII
    status_handle_ = ::RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, nullptr);
    if (status_handle_ == nullptr) return ServiceControlError{"RegisterServiceCtrlHandlerExW", {::GetLastError()}};
    return std::nullopt;
  }

  std::optional<ServiceControlError> report_running() override {
    SERVICE_STATUS status = running_status();
    if (!::SetServiceStatus(status_handle_, &status))
      return ServiceControlError{"SetServiceStatus", {::GetLastError()}};
    return std::nullopt;
  }

 private:
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;  // kept for the process's life; needs no release
};

}  // namespace

void WINAPI service_main(DWORD, LPWSTR*) {
  ServiceControlManager manager;
  run_service_main(manager);
}

}  // namespace zelvora::service
