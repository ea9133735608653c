// The service's check of its own executable's location, and the event log
// line when it fails (see own_location.hpp).

#include "service/windows/own_location.hpp"

#include <windows.h>

#include <string>

#include "platform/trusted_location.hpp"
#include "service/own_executable_check.hpp"
#include "service/service_host.hpp"

namespace zelvora::service {

std::optional<std::string> own_location_problem() {
  const std::string problem = own_executable_problem(platform::check_own_executable());
  if (problem.empty()) return std::nullopt;
  return "Error: " + problem + "\n";
}

void report_to_event_log(const std::string& line, unsigned short type) {
  const std::wstring source(SERVICE_NAME.begin(), SERVICE_NAME.end());  // plain ASCII
  const HANDLE log = ::RegisterEventSourceW(nullptr, source.c_str());
  if (log == nullptr) return;
  std::wstring text(line.size(), L'\0');
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(),
                                         static_cast<int>(text.size()));
  text.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  LPCWSTR strings[] = {text.c_str()};
  ::ReportEventW(log, type, 0, 1, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(log);
}

}  // namespace zelvora::service
