// The service's check of its own executable's location, and the event log
// line when it fails (see own_location.hpp).

#include "service/windows/own_location.hpp"

#include <string>

#include "platform/system_log.hpp"
#include "platform/trusted_location.hpp"
#include "service/own_executable_check.hpp"

namespace zelvora::service {

std::optional<std::string> own_location_problem() {
  const std::string problem = own_executable_problem(platform::check_own_executable());
  if (problem.empty()) return std::nullopt;
  return "Error: " + problem + "\n";
}

void report_to_event_log(const std::string& line) {
  platform::LogRecord record;
  record.priority = platform::LogPriority::error;
  record.message = line.substr(0, line.find_last_not_of("\r\n") + 1);
  platform::SystemLog::for_service().write_to_log_alone(record);
}

}  // namespace zelvora::service
