// The console error line of a failed service-control call.
// Thread safety: pure functions.

#include <cstdio>
#include <string>

#include "service/windows/service_control.hpp"

namespace zelvora::service {

std::string_view error_category_name(std::uint32_t code) noexcept {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "not found";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "out of memory";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return "already exists";
    case ERROR_BROKEN_PIPE:
      return "broken pipe";
    case ERROR_INVALID_PARAMETER:
      return "invalid input";
    default:
      // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ERROR_SERVICE_ALREADY_RUNNING,
      // ERROR_INVALID_DATA and every other code.
      return "uncategorized";
  }
}

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(byte));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

std::string format_error_line(ServiceControlError error, std::string_view message) {
  return "Error: service control call failed (code " + std::to_string(error.error.code) + ", category " +
         std::string(error_category_name(error.error.code)) + ", message \"" + escaped(message) + "\")\n";
}

}  // namespace zelvora::service
