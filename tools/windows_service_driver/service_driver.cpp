// zelvora-service-driver: drives the Windows service control manager for the
// end-to-end tests (Wine's sc.exe lacks interrogate and user-defined controls).
// Each command prints "key=value" lines on standard output and exits 0 on
// success, 1 when the call failed (with "error=<code>").
//
//   install NAME PROGRAM       CreateServiceW: own process, demand start
//   start NAME                 StartServiceW (once more if the first fails)
//   query NAME                 QueryServiceStatusEx: state, type, controls, pid
//   control NAME CODE          ControlService with CODE; then the state
//   wait-exit PID TIMEOUT_MS   waits for process PID to end; its exit code
//                              ("waiting=1" first, once the process is held)
//   running IMAGE_NAME         exit 0 if a process with that image name runs
//   handles PID                how many handles process PID holds, from the
//                              system's handle table (GetProcessHandleCount
//                              answers 0 under Wine)
//   handle-types PID           the same, one "type.<name>=<count>" line per
//                              object type
//   config NAME                QueryServiceConfigW and the description:
//                              type, start, account, binary, description
//   remove NAME                DeleteService
//   file-version PATH          the VERSIONINFO of a file
//   products UPGRADE_CODE      the installed products of an MSI upgrade code
//   identify PID               what tells process PID from any other, as the
//                              service records its child: pid, start_time,
//                              executable_device, executable_file
//
// Thread safety: single-threaded program.

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cwchar>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "installed_product.hpp"
#include "platform/process_identity.hpp"

namespace {

constexpr int OK = 0;
constexpr int FAILED = 1;
constexpr int USAGE = 2;

// Owns one SC_HANDLE.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) noexcept : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

int fail(const char* call) {
  const DWORD error = ::GetLastError();
  std::printf("failed=%s\nerror=%lu\n", call, static_cast<unsigned long>(error));
  return FAILED;
}

void print_status(const SERVICE_STATUS_PROCESS& status) {
  std::printf("state=%lu\ntype=%lu\ncontrols=%lu\npid=%lu\nwin32_exit=%lu\n",
              static_cast<unsigned long>(status.dwCurrentState), static_cast<unsigned long>(status.dwServiceType),
              static_cast<unsigned long>(status.dwControlsAccepted), static_cast<unsigned long>(status.dwProcessId),
              static_cast<unsigned long>(status.dwWin32ExitCode));
}

int query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed)) {
    return fail("QueryServiceStatusEx");
  }
  print_status(status);
  return OK;
}

int config(SC_HANDLE service) {
  DWORD needed = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service, config, needed, &needed)) return fail("QueryServiceConfigW");
  std::printf("type=%lu\nstart=%lu\naccount=%ls\nbinary=%ls\n", static_cast<unsigned long>(config->dwServiceType),
              static_cast<unsigned long>(config->dwStartType),
              config->lpServiceStartName != nullptr ? config->lpServiceStartName : L"",
              config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"");
  needed = 0;
  ::QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<unsigned char> description_buffer(needed + sizeof(SERVICE_DESCRIPTIONW));
  auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(description_buffer.data());
  if (!::QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, description_buffer.data(),
                              static_cast<DWORD>(description_buffer.size()), &needed)) {
    return fail("QueryServiceConfig2W");
  }
  std::printf("description=%ls\n", description->lpDescription != nullptr ? description->lpDescription : L"");
  return OK;
}

unsigned long parse_number(const wchar_t* text) { return std::wcstoul(text, nullptr, 10); }

// The system handle table, as NtQuerySystemInformation gives it.
constexpr ULONG SYSTEM_EXTENDED_HANDLE_INFORMATION = 64;
constexpr LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);
struct HandleEntry {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
struct UNICODE_STRING_VIEW {
  USHORT length;
  USHORT maximum_length;
  const wchar_t* buffer;
};

// The object type name of `handle` in `process`, through a duplicate.
std::wstring type_name(HANDLE process, ULONG_PTR handle) {
  using QueryObject = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  HANDLE copy = nullptr;
  if (query == nullptr || !::DuplicateHandle(process, reinterpret_cast<HANDLE>(handle), ::GetCurrentProcess(), &copy, 0,
                                             FALSE, DUPLICATE_SAME_ACCESS)) {
    return L"(not duplicable)";
  }
  alignas(8) unsigned char buffer[4096];
  constexpr ULONG OBJECT_TYPE_INFORMATION = 2;
  std::wstring name = L"(unknown)";
  if (query(copy, OBJECT_TYPE_INFORMATION, buffer, sizeof buffer, nullptr) >= 0) {
    // The information starts with a UNICODE_STRING: length in bytes, then the text.
    const auto* text = reinterpret_cast<const UNICODE_STRING_VIEW*>(buffer);
    name.assign(text->buffer, text->length / sizeof(wchar_t));
  }
  ::CloseHandle(copy);
  return name;
}

int count_handles(DWORD process_id, bool by_type) {
  const auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return fail("GetProcAddress");
  std::string buffer(1 << 20, '\0');
  LONG status = 0;
  for (;;) {
    ULONG needed = 0;
    status = query(SYSTEM_EXTENDED_HANDLE_INFORMATION, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status != STATUS_INFO_LENGTH_MISMATCH) break;
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
  }
  if (status < 0) {
    std::printf("failed=NtQuerySystemInformation\nstatus=%lx\n", static_cast<unsigned long>(status));
    return FAILED;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  unsigned long count = 0;
  // Counted by type index; one handle of each index names its type.
  std::map<USHORT, std::pair<ULONG_PTR, unsigned long>> by_index;
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    const HandleEntry& entry = table->entries[i];
    if (entry.process_id != process_id) continue;
    ++count;
    auto& slot = by_index.try_emplace(entry.object_type_index, entry.handle, 0).first->second;
    ++slot.second;
  }
  std::map<std::wstring, unsigned long> types;
  if (by_type) {
    const HANDLE process = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, process_id);
    if (process == nullptr) return fail("OpenProcess");
    for (const auto& [index, slot] : by_index) types[type_name(process, slot.first)] += slot.second;
    ::CloseHandle(process);
  }
  std::printf("handles=%lu\n", count);
  for (const auto& [name, number] : types) std::printf("type.%ls=%lu\n", name.c_str(), number);
  return OK;
}

int run(int argc, wchar_t** argv) {
  if (argc < 3) return USAGE;
  const std::wstring command = argv[1];

  if (command == L"wait-exit" && argc == 4) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                         static_cast<DWORD>(parse_number(argv[2])));
    if (process == nullptr) return fail("OpenProcess");
    // Tells a caller running this in the background that it may now end the
    // process: the handle keeps its exit code readable.
    std::printf("waiting=1\n");
    std::fflush(stdout);
    const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(parse_number(argv[3])));
    DWORD exit_code = 0;
    const bool ended = waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &exit_code);
    ::CloseHandle(process);
    if (!ended) {
      std::printf("timeout=1\n");
      return FAILED;
    }
    std::printf("exit_code=%lu\n", static_cast<unsigned long>(exit_code));
    return OK;
  }

  if (command == L"identify" && argc == 3) {
    auto opened = zelvora::platform::open_process(parse_number(argv[2]));
    if (!std::holds_alternative<zelvora::platform::UniqueHandle>(opened)) {
      ::SetLastError(std::get<zelvora::platform::OsError>(opened).code);
      return fail("OpenProcess");
    }
    const auto identity = zelvora::platform::identify_process(std::get<zelvora::platform::UniqueHandle>(opened).get());
    if (!identity) return fail("identify_process");
    std::printf("pid=%llu\nstart_time=%llu\nexecutable_device=%llu\nexecutable_file=%llu\n",
                static_cast<unsigned long long>(identity->pid), static_cast<unsigned long long>(identity->start_time),
                static_cast<unsigned long long>(identity->executable.device),
                static_cast<unsigned long long>(identity->executable.file));
    return OK;
  }

  if (command == L"file-version" && argc == 3) return zelvora::driver::print_file_version(argv[2]);
  if (command == L"products" && argc == 3) return zelvora::driver::print_products(argv[2]);
  if (command == L"handles" && argc == 3) return count_handles(static_cast<DWORD>(parse_number(argv[2])), false);
  if (command == L"handle-types" && argc == 3) {
    return count_handles(static_cast<DWORD>(parse_number(argv[2])), true);
  }

  if (command == L"running" && argc == 3) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return fail("CreateToolhelp32Snapshot");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    unsigned long found = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
      if (::_wcsicmp(entry.szExeFile, argv[2]) == 0) {
        found = entry.th32ProcessID;
        break;
      }
    }
    ::CloseHandle(snapshot);
    std::printf("running=%d\npid=%lu\n", found != 0 ? 1 : 0, found);
    return found != 0 ? OK : FAILED;
  }

  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return fail("OpenSCManagerW");
  const wchar_t* name = argv[2];

  if (command == L"install" && argc == 4) {
    ServiceHandle service(::CreateServiceW(manager.get(), name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, argv[3], nullptr, nullptr,
                                           nullptr, nullptr, nullptr));
    if (!service) return fail("CreateServiceW");
    std::printf("installed=1\n");
    return OK;
  }

  ServiceHandle service(::OpenServiceW(manager.get(), name, SERVICE_ALL_ACCESS));
  if (!service) return fail("OpenServiceW");

  if (command == L"start" && argc == 3) {
    if (::StartServiceW(service.get(), 0, nullptr)) {
      std::printf("started=1\n");
      return OK;
    }
    // The first start in a fresh prefix occasionally does not come up.
    std::printf("first_attempt_error=%lu\n", static_cast<unsigned long>(::GetLastError()));
    ::Sleep(1000);
    if (!::StartServiceW(service.get(), 0, nullptr)) return fail("StartServiceW");
    std::printf("started=1\n");
    return OK;
  }
  if (command == L"query" && argc == 3) return query(service.get());
  if (command == L"config" && argc == 3) return config(service.get());
  if (command == L"control" && argc == 4) {
    SERVICE_STATUS status{};
    if (!::ControlService(service.get(), static_cast<DWORD>(parse_number(argv[3])), &status)) {
      return fail("ControlService");
    }
    std::printf("controlled=1\n");
    return OK;
  }
  if (command == L"remove" && argc == 3) {
    if (!::DeleteService(service.get())) return fail("DeleteService");
    std::printf("removed=1\n");
    return OK;
  }
  return USAGE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int result = run(argc, argv);
  if (result == USAGE) std::fputs("usage: see the comment at the top of service_driver.cpp\n", stderr);
  std::fflush(stdout);
  return result;
}
