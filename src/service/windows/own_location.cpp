// The service's check of its own executable's location, and the event log
// line when it fails (see own_location.hpp).

#include "service/windows/own_location.hpp"

#include <windows.h>

#include <string>

#include "platform/handle.hpp"
#include "platform/trusted_location.hpp"
#include "service/service_host.hpp"

namespace zelvora::service {
namespace {

// This process's executable as the system loaded it.
std::wstring own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

std::string utf8_of(const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> own_location_problem() {
  const std::wstring path = own_executable();
  const std::string shown = path.empty() ? std::string("the executable") : utf8_of(path);
  const platform::UniqueHandle file(reinterpret_cast<platform::NativeHandle>(
      ::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr)));
  if (path.empty() || !file) {
    return "Error: refusing to run: cannot open its own executable " + shown + " to check its location\n";
  }
  const platform::LocationCheck check = platform::check_location(file.get());
  switch (check.verdict) {
    case platform::LocationCheck::Verdict::trusted: return std::nullopt;
    case platform::LocationCheck::Verdict::changeable_by_others: {
      std::string line =
          "Error: refusing to run from a location others can change: " + check.untrusted_path + " can be changed by ";
      for (std::size_t i = 0; i < check.changers.size(); ++i) {
        if (i != 0) line += ", ";
        line += platform::describe_changer(check.changers[i]);
      }
      return line + "\n";
    }
    case platform::LocationCheck::Verdict::not_a_local_file:
      return "Error: refusing to run: its executable " + shown + " is not a file on a local drive\n";
    case platform::LocationCheck::Verdict::changed_while_checked: break;
  }
  return "Error: refusing to run: its executable " + shown + " or a folder above it changed while it was checked\n";
}

void report_to_event_log(const std::string& line) {
  const std::wstring source(SERVICE_NAME.begin(), SERVICE_NAME.end());  // plain ASCII
  const HANDLE log = ::RegisterEventSourceW(nullptr, source.c_str());
  if (log == nullptr) return;
  std::wstring text(line.size(), L'\0');
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(),
                                         static_cast<int>(text.size()));
  text.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  LPCWSTR strings[] = {text.c_str()};
  ::ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(log);
}

}  // namespace zelvora::service
