#pragma once
// Who may start and stop the program: everyone (the default), or, when the
// administrator names a control group, the system's own account and that
// group's members. Pinging and reading the log stay open to everyone.
//
// Thread safety: an AccessPolicy is immutable once built; allows() may block
// (the user database), so it runs away from the I/O threads.

#include <optional>
#include <string>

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
  static AccessPolicy for_control_group(std::string group);

  bool restricted() const noexcept { return group_.has_value(); }
  // Whether `caller` may start and stop. An unknown caller may only under
  // the default policy; a group that does not exist leaves only the
  // system's own account.
  bool allows(const platform::Caller& caller) const;
  // "everyone", or "root and members of the group zelvora".
  std::string description() const;

 private:
  std::optional<std::string> group_;
};

// The policy the service was given, taken out of its environment so that the
// launched program never sees it: the default when ZELVORA_CONTROL_GROUP is
// unset or empty. Changes the environment: call it while no other thread
// reads it.
AccessPolicy take_access_policy_from_environment();

}  // namespace zelvora::control
