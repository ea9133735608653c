#pragma once
// The service's own executable must lie where only administrators and the
// service's own account can change it, as the program it launches must: a
// service running as LocalSystem from a folder that others can write runs
// whatever they put there. Judged before the service connects to the service
// control manager.
// Thread safety: call from one thread (the main thread, at start).

#include <windows.h>

#include <optional>
#include <string>

namespace zelvora::service {

// Exit status when the executable's location fails the rule.
inline constexpr int EXIT_UNTRUSTED_LOCATION = 1;

// nullopt when this process's executable and every folder above it pass the
// trusted-location rule; otherwise the line (with its line feed) that says
// why: "Error: " and own_executable_problem's text.
std::optional<std::string> own_location_problem();

// Writes `line` (its line feed dropped) to the Application event log as an
// error event of the service's source; a failure is ignored (the console has
// the line).
void report_to_event_log(const std::string& line);

}  // namespace zelvora::service
