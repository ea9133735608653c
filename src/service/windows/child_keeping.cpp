// Keeping the held child across a restart (rules in child_keeping.hpp).
// Thread safety: see child_keeping.hpp.

#include "service/windows/child_keeping.hpp"

#include <windows.h>

#include <optional>
#include <string>

#include "platform/handle.hpp"
#include "platform/system_log.hpp"
#include "service/service_host.hpp"

namespace zelvora::service {
namespace {

// A record is read whole; a real one is a few hundred bytes.
constexpr DWORD MAX_RECORD_BYTES = 64 * 1024;

static_assert(SERVICE_NAME == "ZelvoraHelperService", "CHILD_RECORD_KEY is named after the service");

const std::string& record_place() {
  static const std::string place = [] {
    std::string text = "the registry key HKLM\\";
    for (wchar_t c : CHILD_RECORD_KEY) text += static_cast<char>(c);  // plain ASCII
    text += " (value ";
    for (wchar_t c : CHILD_RECORD_VALUE) text += static_cast<char>(c);
    return text + ")";
  }();
  return place;
}

// A service has no standard error of its own: the system log writes the
// line to the event log as well, where an administrator finds it.
void log_warning(const std::string& line) {
  platform::SystemLog::for_service().write({platform::LogPriority::warning, line, {}});
}

// Owns one open registry key.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY* out() noexcept { return &key_; }
  HKEY get() const noexcept { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::wstring key_path() { return std::wstring(CHILD_RECORD_KEY); }
std::wstring value_name() { return std::wstring(CHILD_RECORD_VALUE); }

std::string describe(LSTATUS status) {
  return platform::describe_os_error(platform::OsError{static_cast<std::uint32_t>(status)});
}

class WindowsChildKeeper final : public ChildKeeper {
 public:
  void keep(const ChildRecord& record, platform::NativeHandle, platform::NativeHandle) override {
    const std::string text = render_child_record(record);
    RegistryKey key;
    LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (status == ERROR_SUCCESS) {
      status = ::RegSetValueExW(key.get(), value_name().c_str(), 0, REG_BINARY,
                                reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
    }
    if (status != ERROR_SUCCESS) {
      log_warning("The child's record cannot be written to " + record_place() + ": " + describe(status) +
                  "; a restarted service will not hold it");
    }
  }

  void forget() override {
    RegistryKey key;
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path().c_str(), 0, KEY_SET_VALUE, key.out());
    if (status == ERROR_SUCCESS) status = ::RegDeleteValueW(key.get(), value_name().c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      log_warning("The child's record cannot be removed from " + record_place() + ": " + describe(status));
    }
  }
};

// The recorded text; nullopt when there is none. A value that cannot be a
// record is logged and given as the empty text, which is not one either.
std::optional<std::string> read_record() {
  RegistryKey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path().c_str(), 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = ::RegQueryValueExW(key.get(), value_name().c_str(), nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) {
    log_warning(control::discarded_record_line(record_place(), "it cannot be read: " + describe(status)));
    return std::string();
  }
  if (type != REG_BINARY || size > MAX_RECORD_BYTES) return std::string();
  std::string text(size, '\0');
  status =
      ::RegQueryValueExW(key.get(), value_name().c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  if (status != ERROR_SUCCESS || type != REG_BINARY) return std::string();
  text.resize(size);
  return text;
}

}  // namespace

std::shared_ptr<ChildKeeper> make_child_keeper() { return std::make_shared<WindowsChildKeeper>(); }

void take_back_child() {
  const std::optional<std::string> text = read_record();
  if (!text) return;
  if (std::optional<std::string> refusal = control::take_back_recorded_child(*text, record_place())) {
    log_warning(*refusal);
    // What was recorded goes, so it is never acted on later.
    WindowsChildKeeper().forget();
  }
}

}  // namespace zelvora::service
