// Comparing the statuses around a start or a stop.

#include "ctl/child_outcome.hpp"

namespace zelvora::ctl {
namespace {

// Works out what a start or a stop did by comparing two status snapshots. running_pid and new_end
// extract the evidence, the read functions combine it into an outcome, and describe and
// add_members render that outcome as text or JSON. The snapshots must be passed in order, before
// first, because swapping them would turn an old end into a new one.
std::optional<long long> running_pid(const ServiceStatus& status) {
  return status.child ? std::optional<long long>(status.child->pid) : std::nullopt;
}

// The end the status after records that the status before did not.
const EndedChild* new_end(const ServiceStatus& before, const ServiceStatus& after) {
  // The whole records are compared, so an end already present before the call is not counted
  // again. The returned pointer refers into after and is valid only as long as that is.
  if (!after.last_exit || after.last_exit == before.last_exit) return nullptr;
  return &*after.last_exit;
}

void add_pid(JsonObject& result, std::string_view key, const std::optional<long long>& pid) {
  if (pid) {
    result.add_number(key, *pid);
  } else {
    result.add_null(key);
  }
}

}  // namespace

StartOutcome read_start_outcome(const ServiceStatus& before, const ServiceStatus& after) {
  StartOutcome outcome;
  const std::optional<long long> previous = running_pid(before);
  const EndedChild* ended = new_end(before, after);
  // The program before was replaced unless it had ended on its own first.
  if (previous && !(ended != nullptr && ended->pid == *previous && !ended->stopped)) outcome.replaced_pid = previous;

  // With 4100 before and 4242 running after, pid is 4242 and replaced_pid 4100. An unchanged PID
  // is not taken for a new program.
  if (const std::optional<long long> now = running_pid(after); now && now != previous) {
    // With 4100 before, no child after and a new end for 4242, the new program is 4242 and has
    // already ended. An end of 4100 itself says nothing about the new program, so pid stays unset.
    outcome.pid = now;
  } else if (ended != nullptr && ended->pid != previous) {
    outcome.pid = ended->pid;
    outcome.already_ended = *ended;
  }
  return outcome;
}

StopOutcome read_stop_outcome(const ServiceStatus& before, const ServiceStatus& after) {
  StopOutcome outcome;
  const std::optional<long long> previous = running_pid(before);
  if (!previous) return outcome;
  if (const EndedChild* ended = new_end(before, after);
      ended != nullptr && ended->pid == *previous && !ended->stopped) {
    outcome.ended_on_its_own = *ended;
    return outcome;
  }
  // Reached also when the status after records no new end: a program that was running before
  // counts as stopped unless its own end is on record.
  outcome.stopped_pid = previous;
  return outcome;
}

std::string describe(const StartOutcome& outcome) {
  std::string text = outcome.pid ? "started PID " + std::to_string(*outcome.pid) : std::string("started");
  if (outcome.replaced_pid) text += " (replaced PID " + std::to_string(*outcome.replaced_pid) + ")";
  if (outcome.already_ended) text += "; it has already ended: " + describe_end(*outcome.already_ended);
  return text;
}

std::string describe(const StopOutcome& outcome) {
  if (outcome.stopped_pid) return "stopped PID " + std::to_string(*outcome.stopped_pid);
  if (outcome.ended_on_its_own) {
    return "no program was running (PID " + std::to_string(outcome.ended_on_its_own->pid) +
           " had ended: " + describe_end(*outcome.ended_on_its_own) + ")";
  }
  return "no program was running";
}

void add_members(JsonObject& result, const StartOutcome& outcome) {
  result.add_string("outcome", outcome.replaced_pid ? "replaced" : "started");
  add_pid(result, "pid", outcome.pid);
  if (outcome.replaced_pid) result.add_number("replaced_pid", *outcome.replaced_pid);
  // False both when the program has ended and when its PID is unknown.
  result.add_bool("running", outcome.pid && !outcome.already_ended);
}

void add_members(JsonObject& result, const StopOutcome& outcome) {
  // A program that ended on its own gives "nothing_running" with a null pid; only the text form
  // tells of that end.
  result.add_string("outcome", outcome.stopped_pid ? "stopped" : "nothing_running");
  add_pid(result, "pid", outcome.stopped_pid);
  result.add_bool("stopped", outcome.stopped_pid.has_value());
}

}  // namespace zelvora::ctl
