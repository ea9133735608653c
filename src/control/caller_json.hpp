#pragma once
// The "caller" object of the status reply: who the service takes this
// connection's caller for and whether the policy lets it start and stop.
// Thread safety: a pure function.

#include <string>

#include "control/access_policy.hpp"
#include "control/connection_caller.hpp"
#include "platform/caller.hpp"

namespace zelvora::control {

// The JSON object text, e.g.
// {"known":true,"uid":1000,"account":"alice","may_control":true,"policy":"everyone"}.
// "uid" for a caller the system names by uid, "sid" for one it names by SID;
// "account" only when there is a name; "unknown_reason" only when unknown.
std::string render_caller_json(const platform::Caller& caller, const CallerStanding& standing,
                               const AccessPolicy& policy);

}  // namespace zelvora::control
