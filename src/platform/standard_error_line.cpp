// The "<N>"-prefixed line of a system-log record on standard error, the same
// on every system (see system_log.hpp).
// Thread safety: a pure function.

#include <string>

#include "platform/system_log.hpp"

namespace zelvora::platform {

std::string standard_error_line(const LogRecord& record) {
  // Appended piece by piece: a chain of operator+ trips a false -Wrestrict
  // of GCC 12 in optimised builds.
  std::string line(1, '<');
  line += std::to_string(static_cast<int>(record.priority));
  line += '>';
  line += record.message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  return line;
}

}  // namespace zelvora::platform
