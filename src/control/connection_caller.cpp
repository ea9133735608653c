// A connection's caller, identified at first need, and its lazily looked-up
// standing.
// Thread safety: see connection_caller.hpp.

#include "control/connection_caller.hpp"

namespace zelvora::control {

const platform::Caller& ConnectionCaller::identified() const {
  if (!caller_) {
    caller_ = std::move(*pending_).identify();
    pending_.reset();
  }
  return *caller_;
}

const platform::Caller& ConnectionCaller::caller() const {
  std::lock_guard lock(mutex_);
  return identified();
}

const CallerStanding& ConnectionCaller::standing(const AccessPolicy& policy) {
  std::lock_guard lock(mutex_);
  if (!standing_) {
    const platform::Caller& caller = identified();
    standing_ = CallerStanding{platform::account_name(caller), policy.allows(caller)};
  }
  return *standing_;
}

}  // namespace zelvora::control
