// A start or stop under the access policy, recorded in the audit trail; a
// status with who the service takes the caller for.
// Thread safety: runs on the blocking pools; see server_context.hpp.

#include "control/server_context.hpp"

#include "control/caller_json.hpp"

namespace zelvora::control {
namespace {

// The 403 text: what the policy asks and who the service took the caller for.
std::string refusal_text(const AccessPolicy& policy, const platform::Caller& caller, const CallerStanding& standing) {
  std::string text = "Only " + policy.description() + " may start or stop the program; ";
  if (caller.known) return text + "this connection belongs to " + platform::describe_caller(caller, standing.account);
  return text + "the service could not tell who this connection belongs to: " + caller.unknown_reason;
}

}  // namespace

Reply ServerContext::run_controlled(const HubCall& call, const std::stop_token& cancelled, ConnectionCaller& caller,
                                    std::string_view protocol) const {
  const CallerStanding& standing = caller.standing(policy_);
  // Everyone may ask how things stand, and learns who the service takes
  // them for; nothing changes, so nothing is recorded.
  if (call.kind == HubCall::Kind::status) {
    return routes_.run(call, cancelled, render_caller_json(caller.caller(), standing, policy_));
  }
  const AuditedCall audited{call, caller, standing, protocol};
  if (!standing.may_control) {
    audit_.record_refused(audited, policy_);
    return Reply{403, TEXT_PLAIN_UTF8, refusal_text(policy_, caller.caller(), standing)};
  }
  Reply reply = routes_.run(call, cancelled);
  // A start whose client left before its launch launched nothing: no record.
  const std::string_view text = reply.body.view();
  if (!(call.kind == HubCall::Kind::start && text == START_CANCELLED_TEXT)) audit_.record_allowed(audited, text);
  return reply;
}

}  // namespace zelvora::control
