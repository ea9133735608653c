// The status reply's "caller" object (see caller_json.hpp).
// Thread safety: pure.

#include "control/caller_json.hpp"

#include "text/json_string.hpp"

namespace zelvora::control {

// Appends the members in a fixed order, sending each string through append_json_string; only the
// booleans and the numeric uid are written raw.
std::string render_caller_json(const platform::Caller& caller, const CallerStanding& standing,
                               const AccessPolicy& policy) {
  std::string out = "{\"known\":";
  out += caller.known ? "true" : "false";
  if (caller.known) {
    // An empty sid selects the uid form, so uid 1000 gives "uid":1000, without quotes.
    if (caller.sid.empty()) {
      out += ",\"uid\":" + std::to_string(caller.uid);
    } else {
      out += ",\"sid\":";
      text::append_json_string(out, caller.sid);
    }
    if (!standing.account.empty()) {
      out += ",\"account\":";
      text::append_json_string(out, standing.account);
    }
  } else {
    out += ",\"unknown_reason\":";
    text::append_json_string(out, caller.unknown_reason);
  }
  // Written for unknown callers too; neither branch leaves a trailing comma, so this member brings
  // its own.
  out += ",\"may_control\":";
  out += standing.may_control ? "true" : "false";
  out += ",\"policy\":";
  text::append_json_string(out, policy.description());
  out += '}';
  return out;
}

}  // namespace zelvora::control
