// A connection's caller, identified at first need, and its lazily looked-up
// standing.
// Thread safety: see connection_caller.hpp.

#include "control/connection_caller.hpp"

#include <memory>
#include <utility>

namespace zelvora::control {

// Swaps the pending lookup for its answer once, under the mutex_ that both public methods take;
// standing() calls this, not caller(), because the mutex is not recursive.
const platform::Caller& ConnectionCaller::identified() const {
  if (auto* pending = std::get_if<platform::PendingCaller>(&who_)) {
    platform::Caller identified = std::move(*pending).identify();
    // emplace destroys the pending lookup before building the caller in its place.
    who_.emplace<platform::Caller>(std::move(identified));
  }
  return std::get<platform::Caller>(who_);
}

const platform::Caller& ConnectionCaller::caller() const {
  std::lock_guard lock(mutex_);
  return identified();
}

const CallerStanding& ConnectionCaller::standing(const AccessPolicy& policy) {
  std::lock_guard lock(mutex_);
  // Later calls return the kept standing, whatever policy they pass.
  if (!standing_) {
    const platform::Caller& caller = identified();
    standing_ =
        std::make_unique<const CallerStanding>(CallerStanding{platform::account_name(caller), policy.allows(caller)});
  }
  return *standing_;
}

}  // namespace zelvora::control
