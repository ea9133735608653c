// The start/stop policy (see access_policy.hpp).
// Thread safety: const members only after construction.

#include "control/access_policy.hpp"

#include <algorithm>
#include <variant>

#include "platform/system.hpp"

namespace zelvora::control {

AccessPolicy AccessPolicy::for_control_group(const std::string& group) {
  if (group.empty()) return {};
  std::vector<std::string> ignored;  // Linux names a group without looking it up
  return for_entries({group}, ignored);
}

AccessPolicy AccessPolicy::for_entries(const std::vector<std::string>& entries, std::vector<std::string>& problems) {
  AccessPolicy policy;
  if (entries.empty()) return policy;
  // Sets the list before any entry is resolved. If every name fails, the list is empty but
  // present, which allows() reads as restricted; an absent list would let everyone in.
  policy.members_.emplace();
  for (const std::string& entry : entries) {
    auto resolved = platform::resolve_control_member(entry);
    if (auto* member = std::get_if<platform::ControlMember>(&resolved)) {
      policy.members_->push_back(std::move(*member));
    } else {
      problems.push_back("\"" + entry + "\": " + std::get<std::string>(resolved) + "; left out");
    }
  }
  return policy;
}

AccessPolicy AccessPolicy::system_account_only() {
  AccessPolicy policy;
  // An empty list matches no member in allows(), so only its system account test can still pass.
  policy.members_.emplace();
  return policy;
}

bool AccessPolicy::allows(const platform::Caller& caller) const {
  // No list means no restriction: even an unknown caller passes, and nothing is looked up.
  if (!members_) return true;
  // Comes before the members, so this account passes even with an empty list and costs no
  // membership check.
  if (platform::is_system_account(caller)) return true;
  return std::any_of(members_->begin(), members_->end(), [&caller](const platform::ControlMember& member) {
    return platform::is_control_member(caller, member);
  });
}

std::string AccessPolicy::description() const {
  return members_ ? platform::describe_control_members(*members_) : std::string("everyone");
}

AccessPolicy take_access_policy_from_environment() {
  // An unset variable becomes the empty name, which for_control_group() turns into the default
  // policy.
  return AccessPolicy::for_control_group(platform::take_environment_variable(CONTROL_GROUP_VARIABLE).value_or(""));
}

}  // namespace zelvora::control
