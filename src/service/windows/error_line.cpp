// The console error line of a failed service-control call.
// Thread safety: pure functions.

#include <string>

#include "service/windows/service_control.hpp"
#include "text/debug_escape.hpp"

namespace zelvora::service {

// The returned views point at string literals, so they stay valid for the life of the process.
std::string_view error_category_name(std::uint32_t code) noexcept {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "permission denied";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "out of memory";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return "already exists";
    case ERROR_BROKEN_PIPE: return "broken pipe";
    case ERROR_INVALID_PARAMETER: return "invalid input";
    default:
      // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ERROR_SERVICE_ALREADY_RUNNING,
      // ERROR_INVALID_DATA and every other code.
      return "uncategorized";
  }
}

// Code 5 (ERROR_ACCESS_DENIED) gives: Error: service control call failed (code 5, category
// permission denied, message "...").
std::string format_error_line(ServiceControlError error, std::string_view message) {
  std::string line = "Error: service control call failed (code " + std::to_string(error.error.code) + ", category " +
                     std::string(error_category_name(error.error.code)) + ", message \"";
  // Only the message needs escaping, since the rest is digits and fixed words. A raw quote or line
  // break in it would end the quoted part or the line early.
  text::append_debug_escaped(line, message, text::DebugEscapes::ascii_controls);
  // The line feed is added after the escaping, so it stays a real one.
  return line + "\")\n";
}

}  // namespace zelvora::service
