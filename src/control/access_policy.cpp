// The start/stop policy (see access_policy.hpp).
// Thread safety: const members only after construction.

#include "control/access_policy.hpp"

#include "platform/system.hpp"

namespace zelvora::control {

AccessPolicy AccessPolicy::for_control_group(std::string group) {
  AccessPolicy policy;
  if (!group.empty()) policy.group_ = std::move(group);
  return policy;
}

bool AccessPolicy::allows(const platform::Caller& caller) const {
  if (!group_) return true;
  return platform::is_system_account(caller) || platform::is_group_member(caller, *group_);
}

std::string AccessPolicy::description() const {
  return group_ ? platform::describe_control_group_policy(*group_) : std::string("everyone");
}

AccessPolicy take_access_policy_from_environment() {
  return AccessPolicy::for_control_group(platform::take_environment_variable(CONTROL_GROUP_VARIABLE).value_or(""));
}

}  // namespace zelvora::control
