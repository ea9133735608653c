// The audit records and their fields (see audit_trail.hpp). Every record is
// complete in its message alone, for logs that keep no fields; the fields
// let the journal find records by caller (CALLER_UID=1000) or action.
// Thread safety: const members only.

#include "control/audit_trail.hpp"

#include <string>
#include <utility>

#include "hub/accepted_digest.hpp"

namespace zelvora::control {
namespace {

using platform::LogField;
namespace log_field = platform::log_field;
using platform::LogPriority;
using platform::LogRecord;

// Any kind other than start is named "stop", and call_event() makes the same split, so a further
// kind would need a branch in both.
std::string_view action_name(HubCall::Kind kind) { return kind == HubCall::Kind::start ? "start" : "stop"; }

platform::LogEvent call_event(HubCall::Kind kind, bool allowed) {
  using platform::LogEvent;
  if (kind == HubCall::Kind::start) return allowed ? LogEvent::start_allowed : LogEvent::start_refused;
  return allowed ? LogEvent::stop_allowed : LogEvent::stop_refused;
}

// The record of one call, with everything but the outcome.
LogRecord call_record(const AuditedCall& audited, bool allowed) {
  // This word goes into both the message and CONTROL_DECISION, so the two cannot disagree.
  const std::string_view decision = allowed ? "allowed" : "refused";
  const platform::Caller& caller = audited.caller.caller();
  const std::string who = platform::describe_caller(caller, audited.standing.account);
  LogRecord record;
  record.event = call_event(audited.call.kind, allowed);
  record.message = std::string(action_name(audited.call.kind)) + " " + std::string(decision) + " for " + who;
  record.fields.push_back({log_field::CONTROL_ACTION, std::string(action_name(audited.call.kind))});
  record.fields.push_back({log_field::CONTROL_DECISION, std::string(decision)});
  if (caller.known) {
    // An empty SID marks a caller identified by uid. Each record thus carries exactly one of
    // CALLER_UID, CALLER_SID and, for an unknown caller, CALLER_UNKNOWN_REASON.
    if (caller.sid.empty()) {
      record.fields.push_back({log_field::CALLER_UID, std::to_string(caller.uid)});
    } else {
      record.fields.push_back({log_field::CALLER_SID, caller.sid});
    }
    // An account without a name gets no CALLER_NAME field, rather than an empty one.
    if (!audited.standing.account.empty()) record.fields.push_back({log_field::CALLER_NAME, audited.standing.account});
  } else {
    record.fields.push_back({log_field::CALLER_UNKNOWN_REASON, caller.unknown_reason});
  }
  if (audited.call.kind == HubCall::Kind::start) {
    const StartParams& params = audited.call.params;
    // The path is logged whole, but of the argument only its size in bytes: "--verbose" appears as
    // "argument of 9 bytes". Keep the text itself out of both the message and the fields, since an
    // argument may hold something private.
    record.message += ": path " + params.path + ", argument of " + std::to_string(params.arg.size()) + " bytes";
    record.fields.push_back({log_field::PROGRAM_PATH, params.path});
    record.fields.push_back({log_field::ARGUMENT_LENGTH, std::to_string(params.arg.size())});
  }
  // Ends the part shared by both outcomes; the callers append ": " and the outcome after it. An
  // allowed stop from port 40000 ends in "from port 40000): stopped".
  record.message +=
      " (" + std::string(audited.protocol) + " from port " + std::to_string(audited.caller.peer_port()) + ")";
  record.fields.push_back({log_field::PEER_PORT, std::to_string(audited.caller.peer_port())});
  record.fields.push_back({log_field::PROTOCOL, std::string(audited.protocol)});
  return record;
}

}  // namespace

// An empty `result` means the call succeeded: the outcome is "launched" or "stopped", at notice
// priority. Any other text becomes the outcome itself and raises the priority to warning. The
// event and decision still say allowed, because they record the policy's answer and not how the
// call went.
void AuditTrail::record_allowed(const AuditedCall& audited, std::string_view result) const {
  LogRecord record = call_record(audited, true);
  const std::string outcome = result.empty()
                                  ? std::string(audited.call.kind == HubCall::Kind::start ? "launched" : "stopped")
                                  : std::string(result);
  record.priority = result.empty() ? LogPriority::notice : LogPriority::warning;
  record.message += ": " + outcome;
  record.fields.push_back({log_field::CONTROL_RESULT, outcome});
  log_.write(record);
}

// The message tells who would have been allowed, in the words of the policy's description, and
// CONTROL_POLICY repeats them as a field of its own. The policy passed in should be the one that
// refused the call, or the record gives the wrong reason.
void AuditTrail::record_refused(const AuditedCall& audited, const AccessPolicy& policy) const {
  LogRecord record = call_record(audited, false);
  record.priority = LogPriority::warning;
  record.message += ": only " + policy.description() + " may start or stop the program";
  record.fields.push_back({log_field::CONTROL_RESULT, "refused by the policy"});
  record.fields.push_back({log_field::CONTROL_POLICY, policy.description()});
  log_.write(record);
}

// Built without call_record(), since no caller or call is involved. It puts the policy in force on
// record at startup, so later refusals can be compared with it.
void AuditTrail::record_listening(std::string_view address, const AccessPolicy& policy) const {
  LogRecord record;
  record.priority = LogPriority::info;
  record.event = platform::LogEvent::listening;
  record.message = "listening on " + std::string(address) + ", version " + std::string(service_version()) +
                   ", accepted digest " + std::string(accepted_digest) + "; start and stop allowed to " +
                   policy.description();
  // Assigning replaces the whole list, which is fine only because nothing was added to this record
  // before.
  record.fields = {{log_field::LISTEN_ADDRESS, std::string(address)},
                   {log_field::SERVICE_VERSION, std::string(service_version())},
                   {log_field::ACCEPTED_DIGEST, std::string(accepted_digest)},
                   {log_field::CONTROL_POLICY, policy.description()}};
  log_.write(record);
}

std::string_view service_version() noexcept { return ZELVORA_VERSION; }

}  // namespace zelvora::control
