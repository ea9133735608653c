// The system log on Windows: the "<N>"-prefixed line on standard error, and
// an event from the service's event source (see system_log.hpp and
// event_report.hpp).
// Thread safety: one write to standard error and one ReportEventW call per
// record; the event source's handle is shared by every copy of the log.

#include "platform/system_log.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win32/event_report.hpp"

namespace zelvora::platform {
namespace {

// The service's name, as its service manager and its installer's
// registration of the event source know it.
constexpr std::string_view EVENT_SOURCE = "ZelvoraHelperService";

}  // namespace

struct SystemLog::Sink {
  explicit Sink(std::string name) : source_name(std::move(name)), source(source_name) {}

  std::string source_name;
  win32::EventSource source;  // get() is null for an empty name or a failed registration
};

SystemLog SystemLog::for_service() { return SystemLog(std::string(EVENT_SOURCE)); }

SystemLog::SystemLog(std::string destination) : sink_(std::make_shared<const Sink>(std::move(destination))) {}

const std::string& SystemLog::destination() const noexcept { return sink_->source_name; }

void SystemLog::write(const LogRecord& record) const {
  const std::string line = standard_error_line(record);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  write_to_log_alone(record);
}

void SystemLog::write_to_log_alone(const LogRecord& record) const {
  if (sink_->source.get() != nullptr) win32::report_event(sink_->source.get(), win32::event_report(record));
}

}  // namespace zelvora::platform
