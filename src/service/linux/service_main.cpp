// service_main: systemd's side of the shared service body.
// Thread safety: runs on the service main thread only.

#include "service/linux/service_main.hpp"

#include <utility>

#include "service/service_body.hpp"

namespace zelvora::service {
namespace {

class Systemd final : public ServiceManager {
 public:
  Systemd(NotifyAddress notify_address, control::AccessPolicy policy)
      : notify_address_(std::move(notify_address)), policy_(std::move(policy)) {}

  // nullopt means success, so run_service goes straight on to serving.
  std::optional<ServiceControlError> register_control_handler() override { return std::nullopt; }
  // A failed send is handed back to run_service, which then ends serving.
  std::optional<ServiceControlError> report_running() override { return send_notification(notify_address_, "READY=1"); }
  control::AccessPolicy access_policy() const override { return policy_; }

 private:
  NotifyAddress notify_address_;
  control::AccessPolicy policy_;
};

}  // namespace

void service_main(NotifyAddress notify_address, std::vector<control::ControlListener> listeners,
                  control::AccessPolicy policy) {
  // The manager lives on this stack frame, and the body keeps only a reference to it, so it must
  // outlast run_service_main, which is called from the same frame.
  Systemd manager(std::move(notify_address), std::move(policy));
  run_service_main(manager, std::move(listeners));
}

}  // namespace zelvora::service
