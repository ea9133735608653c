// The system log on Windows: for now the "<N>"-prefixed line on standard
// error only (the event log is not written yet).
// Thread safety: one write per record.

#include "platform/system_log.hpp"

#include <cstdio>
#include <string>

namespace zelvora::platform {

SystemLog SystemLog::for_service() { return SystemLog(""); }

void SystemLog::write(const LogRecord& record) const {
  // Appended piece by piece: a chain of operator+ trips a false
  // -Wrestrict of the cross compiler.
  std::string line(1, '<');
  line += std::to_string(static_cast<int>(record.priority));
  line += '>';
  line += record.message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zelvora::platform
