#pragma once
// Who may start and stop the program: everyone (the default), or, when the
// administrator names control groups (Linux: one group; Windows: accounts
// and groups), the system's own account and those accounts and the groups'
// members. Pinging and reading the log stay open to everyone.
//
// Thread safety: an AccessPolicy is immutable once built; allows() may block
// (the user database), so it runs away from the I/O threads.

#include <optional>
#include <string>
#include <vector>

#include "platform/caller.hpp"

namespace zelvora::control {

// The environment variable that names the control group (Linux).
inline constexpr const char* CONTROL_GROUP_VARIABLE = "ZELVORA_CONTROL_GROUP";

class AccessPolicy {
 public:
  // Everyone may start and stop.
  AccessPolicy() = default;
  // The system's own account and members of `group` may; an empty name is
  // the default policy.
  static AccessPolicy for_control_group(const std::string& group);
  // The system's own account and the accounts and groups `entries` name
  // (Windows: the ControlGroups value), resolved now. No entries: the
  // default policy. An entry that names nobody is left out and a line that
  // says why is added to `problems` (`"x": names no account or group: ...;
  // left out`); the policy stays restricted even when none resolves
  // (only the system's own account may then).
  static AccessPolicy for_entries(const std::vector<std::string>& entries, std::vector<std::string>& problems);
  // Only the system's own account: where the administrator's setting
  // cannot be read, the policy fails closed.
  static AccessPolicy system_account_only();

  bool restricted() const noexcept { return members_.has_value(); }
  // Whether `caller` may start and stop. An unknown caller may only under
  // the default policy; a group that does not exist leaves only the
  // system's own account.
  bool allows(const platform::Caller& caller) const;
  // "everyone", "root and members of the group zelvora", or
  // "LocalSystem and members of the group HOST\zelvora".
  std::string description() const;

 private:
  std::optional<std::vector<platform::ControlMember>> members_;
};

// The policy the service was given, taken out of its environment so that the
// launched program never sees it: the default when ZELVORA_CONTROL_GROUP is
// unset or empty. Changes the environment: call it while no other thread
// reads it.
AccessPolicy take_access_policy_from_environment();

}  // namespace zelvora::control
