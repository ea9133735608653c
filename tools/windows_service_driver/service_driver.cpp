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
//   running IMAGE_NAME         exit 0 if a process with that image name runs
//   remove NAME                DeleteService
//
// Thread safety: single-threaded program.

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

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

unsigned long parse_number(const wchar_t* text) { return std::wcstoul(text, nullptr, 10); }

int run(int argc, wchar_t** argv) {
  if (argc < 3) return USAGE;
  const std::wstring command = argv[1];

  if (command == L"wait-exit" && argc == 4) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                         static_cast<DWORD>(parse_number(argv[2])));
    if (process == nullptr) return fail("OpenProcess");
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
