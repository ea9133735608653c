// The system log on Windows: for now the "<N>"-prefixed line on standard
// error only (the event log is not written yet).
// Thread safety: one write per record.

#include "platform/system_log.hpp"

#include <cstdio>
#include <string>

namespace zelvora::platform {

SystemLog SystemLog::for_service() { return SystemLog(""); }

void SystemLog::write(const LogRecord& record) const {
  const std::string line = standard_error_line(record);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zelvora::platform
