// A process's identity: its id, its creation time (GetProcessTimes) and its
// image's volume serial number and file index (the file behind
// QueryFullProcessImageNameW). The process is asked last whether it still
// runs: the handle keeps its id from being reused, but an ended process has
// no image to compare.
// Thread safety: stateless; callable from any thread.

#include <windows.h>

#include <string>

#include "platform/process_identity.hpp"
#include "platform/win32/process_image.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {
namespace {}  // namespace

std::optional<ProcessIdentity> identify_process(NativeHandle process) {
  const HANDLE handle = win32::to_handle(process);
  const DWORD pid = ::GetProcessId(handle);
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (pid == 0 || !::GetProcessTimes(handle, &created, &exited, &kernel, &user)) return std::nullopt;
  const std::optional<FileIdentity> executable = win32::image_identity_of(handle);
  if (!executable || ::WaitForSingleObject(handle, 0) != WAIT_TIMEOUT) return std::nullopt;
  const std::uint64_t start = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  return ProcessIdentity{pid, start, *executable};
}

std::optional<std::uint64_t> process_id(NativeHandle process) {
  const DWORD pid = ::GetProcessId(win32::to_handle(process));
  if (pid == 0) return std::nullopt;
  return pid;
}

std::variant<UniqueHandle, OsError> open_process(std::uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFULL) return OsError{ERROR_INVALID_PARAMETER};
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                       static_cast<DWORD>(pid));
  if (process == nullptr) return OsError{::GetLastError()};
  return UniqueHandle{reinterpret_cast<NativeHandle>(process)};
}

}  // namespace zelvora::platform
