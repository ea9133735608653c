// How policy texts list the accounts a restricted policy allows, the same on
// every system (see caller.hpp).
// Thread safety: pure.

#include "platform/caller.hpp"

namespace zelvora::platform {

std::string describe_control_members(const std::vector<ControlMember>& members) {
  std::string text(system_account_name());
  for (std::size_t index = 0; index < members.size(); ++index) {
    const ControlMember& member = members[index];
    text += index + 1 == members.size() ? " and " : ", ";
    text += (member.group ? "members of the group " : "the account ") + member.name;
  }
  return text;
}

}  // namespace zelvora::platform
