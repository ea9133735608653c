#pragma once
// What a start or a stop did to the service's program, read from the status
// before and after it: the /start and /stop replies do not say.
// Thread safety: pure functions.

#include <optional>
#include <string>

#include "ctl/json_object.hpp"
#include "ctl/service_status.hpp"

namespace zelvora::ctl {

struct StartOutcome {
  std::optional<long long> pid;  // unknown when the status after does not show it
  std::optional<long long> replaced_pid;
  std::optional<EndedChild> already_ended;  // the new program ended before the status after
};

struct StopOutcome {
  std::optional<long long> stopped_pid;        // none: no program was running
  std::optional<EndedChild> ended_on_its_own;  // it ended just before the stop reached it
};

// `before` and `after` are the statuses around a launched start.
StartOutcome read_start_outcome(const ServiceStatus& before, const ServiceStatus& after);
// `before` and `after` are the statuses around a stop.
StopOutcome read_stop_outcome(const ServiceStatus& before, const ServiceStatus& after);

// "started PID 4242 (replaced PID 4100)", "stopped PID 4242", "no program
// was running".
std::string describe(const StartOutcome& outcome);
std::string describe(const StopOutcome& outcome);

// The --json members: "outcome" ("started", "replaced", "stopped",
// "nothing_running") and "pid", "replaced_pid".
void add_members(JsonObject& result, const StartOutcome& outcome);
void add_members(JsonObject& result, const StopOutcome& outcome);

}  // namespace zelvora::ctl
