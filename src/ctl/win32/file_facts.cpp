// What the caller can find out about a file on Windows: opened for its
// attributes and security first (no data access, and no impersonation by a
// pipe or file server the path may name), read only when it is a file on a
// disk, through a second handle on the same file.

#include <windows.h>

#include "ctl/file_digest.hpp"
#include "ctl/local_system.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::ctl {

FileFacts inspect_file(const std::string& path, const std::string& service_account) {
  FileFacts facts;
  const std::optional<std::wstring> wide = platform::win32::to_utf16(path);
  if (!wide || wide->find(L'\0') != std::wstring::npos) {
    facts.state = FileFacts::State::cannot_open;
    facts.problem = "the path is not valid text for Windows";
    return facts;
  }
  const platform::UniqueHandle file(platform::win32::to_native(::CreateFileW(
      wide->c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr)));
  if (!file) {
    const DWORD error = ::GetLastError();
    facts.state = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileFacts::State::missing
                                                                                 : FileFacts::State::cannot_open;
    facts.problem = platform::describe_os_error({error});
    return facts;
  }
  const HANDLE handle = platform::win32::to_handle(file.get());
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    facts.state = FileFacts::State::not_regular;
    facts.problem = "a device or pipe";
    return facts;
  }
  if (!::GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    facts.state = FileFacts::State::not_regular;
    facts.problem = "a directory";
    return facts;
  }
  facts.state = FileFacts::State::regular;
  facts.location = platform::check_location(file.get(), service_account);

  const platform::UniqueHandle readable(platform::win32::to_native(
      ::ReOpenFile(handle, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0)));
  if (!readable) {
    facts.read_problem = platform::describe_os_error({::GetLastError()});
    return facts;
  }
  facts.sha256 = sha256_hex(readable.get());
  if (!facts.sha256) facts.read_problem = platform::describe_os_error({::GetLastError()});
  return facts;
}

}  // namespace zelvora::ctl
