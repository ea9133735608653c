// zelvoractl on Windows: UTF-8 arguments from the UTF-16 command line, the
// working directory and each drive's own ("=C:" variables), the service's
// account from the token of its process, and the process that holds the
// service's port, from the listener table.

#include "ctl/local_system.hpp"
#include "ctl/win32/listener_owner.hpp"

#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "platform/caller.hpp"
#include "platform/win32/caller_rules.hpp"
#include "platform/win32/security_descriptor_rule.hpp"
#include "platform/win32/tcp_table.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::ctl {
namespace {

using platform::win32::LocalMemory;
using platform::win32::to_utf16;
using platform::win32::to_utf8;

constexpr const wchar_t* SERVICE_NAME = L"ZelvoraHelperService";
constexpr std::string_view LOCAL_SYSTEM = "S-1-5-18";

std::optional<std::string> environment_text(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return std::nullopt;
    if (length < value.size()) {
      value.resize(length);
      return to_utf8(value);
    }
    value.resize(length);
  }
}

std::string current_directory() {
  std::wstring directory(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
    if (length == 0) return "C:\\";
    if (length < directory.size()) {
      directory.resize(length);
      return to_utf8(directory).value_or("C:\\");
    }
    directory.resize(length);
  }
}

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const noexcept { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The process id of the running service; nullopt when it is not running or
// the service manager will not say.
std::optional<DWORD> service_process_id() {
  const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return std::nullopt;
  const ServiceHandle service(::OpenServiceW(manager.get(), SERVICE_NAME, SERVICE_QUERY_STATUS));
  if (!service) return std::nullopt;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed) ||
      status.dwProcessId == 0) {
    return std::nullopt;
  }
  return status.dwProcessId;
}

// The user of a process's token; nullopt without the right to look.
std::optional<std::string> process_user(DWORD process_id) {
  const HANDLE opened = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (opened == nullptr) return std::nullopt;
  const platform::UniqueHandle process(platform::win32::to_native(opened));
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(platform::win32::to_handle(process.get()), TOKEN_QUERY, &raw)) return std::nullopt;
  const platform::UniqueHandle token(platform::win32::to_native(raw));
  return platform::win32::token_user(raw);
}

// How the refusal names a listener's process: its account when this caller
// may read it, and its PID.
std::string holder_of(DWORD process_id) {
  const std::string pid = "PID " + std::to_string(process_id);
  const std::optional<std::string> user = process_user(process_id);
  if (!user) return pid;
  platform::Caller holder;
  holder.known = true;
  holder.sid = *user;
  return platform::describe_caller(holder, platform::account_name(holder)) + ", " + pid;
}

}  // namespace

void prepare_standard_streams() {
  ::SetConsoleOutputCP(CP_UTF8);
  // Lines and bodies go out byte for byte, without "\r" added.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

namespace {

// Whether the handle is a console, and whether it now takes ANSI sequences.
std::pair<bool, bool> console_kind(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return {false, false};
  const bool colours = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                       ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  return {true, colours};
}

}  // namespace

StreamKinds standard_stream_kinds() {
  const auto [out, out_colours] = console_kind(STD_OUTPUT_HANDLE);
  const auto [err, err_colours] = console_kind(STD_ERROR_HANDLE);
  return {out, err, out_colours, err_colours};
}

std::vector<std::string> utf8_arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) return arguments;
  const LocalMemory owned(wide);
  for (int index = 1; index < count; ++index) arguments.push_back(to_utf8(wide[index]).value_or(std::string{}));
  return arguments;
}

std::string absolute_path(std::string_view path) {
  return make_absolute(path, current_directory(), PathStyle::windows, [](char drive) {
    const wchar_t name[] = {L'=', static_cast<wchar_t>(drive), L':', L'\0'};
    return environment_text(name);
  });
}

// sc.exe in full: in PowerShell "sc" is Set-Content.
std::string_view start_service_command() { return "sc.exe start ZelvoraHelperService"; }

// Only the process the service manager names as the running service may
// hold the port; with the service stopped, any listener there is foreign.
std::optional<std::string> foreign_listener(const ServiceAddress& address) {
  const std::optional<DWORD> service = service_process_id();
  for (const int family : {AF_INET, AF_INET6}) {
    auto listed = platform::win32::read_tcp_table(family, platform::win32::TcpTableKind::listeners);
    // Without the table nothing can be told; the call goes ahead.
    if (!std::holds_alternative<std::vector<platform::win32::TcpTableRow>>(listed)) continue;
    const auto& listeners = std::get<std::vector<platform::win32::TcpTableRow>>(listed);
    if (const auto holder = foreign_listener_process(listeners, address, service)) return holder_of(*holder);
  }
  return std::nullopt;
}

std::string service_account(const ServiceAddress&) {
  if (const std::optional<DWORD> process_id = service_process_id()) {
    if (std::optional<std::string> user = process_user(*process_id)) return *user;
  }
  return std::string(LOCAL_SYSTEM);
}

}  // namespace zelvora::ctl
