// Caller identity on Windows: not learned yet. Every caller is unknown, so
// the default policy (everyone) behaves as before and a restricted one
// would refuse everyone; Windows has no way to set one yet either.
// Thread safety: no state.

#include "platform/caller.hpp"

namespace zelvora::platform {

Caller identify_caller(NativeSocket) { return Caller::unknown("caller identity is not learned on Windows yet"); }

std::string account_name(const Caller&) { return {}; }

bool is_system_account(const Caller& caller) noexcept { return caller.known && caller.sid == "S-1-5-18"; }

bool is_group_member(const Caller&, const std::string&) { return false; }

std::string describe_caller(const Caller& caller, const std::string& account) {
  if (!caller.known) return "an unidentified caller (" + caller.unknown_reason + ")";
  return account.empty() ? caller.sid : caller.sid + " (" + account + ")";
}

std::string describe_control_group_policy(const std::string& group) { return "LocalSystem and members of " + group; }

}  // namespace zelvora::platform
