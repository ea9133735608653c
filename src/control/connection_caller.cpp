// A connection's caller and its lazily looked-up standing.
// Thread safety: see connection_caller.hpp.

#include "control/connection_caller.hpp"

namespace zelvora::control {

const CallerStanding& ConnectionCaller::standing(const AccessPolicy& policy) {
  std::lock_guard lock(mutex_);
  if (!standing_) standing_ = CallerStanding{platform::account_name(caller_), policy.allows(caller_)};
  return *standing_;
}

}  // namespace zelvora::control
