#pragma once
// The audit trail: one record in the system log for every start, stop and
// refusal of either (who asked, what, and how it ended), and the records
// of the service's own life. Written under every policy.
//
// Thread safety: an AuditTrail is immutable; every member may be called
// from any thread at once.

#include <cstdint>
#include <string_view>

#include "control/access_policy.hpp"
#include "control/connection_caller.hpp"
#include "control/routes.hpp"
#include "platform/system_log.hpp"

namespace zelvora::control {

// One start or stop as the audit names it.
struct AuditedCall {
  const HubCall& call;
  const ConnectionCaller& caller;
  const CallerStanding& standing;
  std::string_view protocol;  // "HTTP/1.1", "HTTP/2"
};

class AuditTrail {
 public:
  explicit AuditTrail(platform::SystemLog log) : log_(std::move(log)) {}

  // A call the policy let through, with the hub's text (empty: done).
  void record_allowed(const AuditedCall& audited, std::string_view result) const;
  // A call the policy refused; `policy` says who may.
  void record_refused(const AuditedCall& audited, const AccessPolicy& policy) const;
  // The service listens on `address` ("127.0.0.1:47890") under `policy`.
  void record_listening(std::string_view address, const AccessPolicy& policy) const;

  const platform::SystemLog& log() const noexcept { return log_; }

 private:
  platform::SystemLog log_;
};

// The service's version, as its package and status reply give it.
std::string_view service_version() noexcept;

}  // namespace zelvora::control
