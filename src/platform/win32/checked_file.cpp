// The launch check's file: made full with GetFullPathNameW and opened for
// reading with sharing for readers only, so that while it is held no other
// process can write, rename, replace or delete it.

#include <windows.h>

#include <string>

#include "platform/file.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {
namespace {

std::optional<std::wstring> full_path_of(const std::wstring& path) {
  DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  // The current directory can change between the two calls; retry until the
  // buffer is large enough.
  while (needed != 0) {
    std::wstring full(needed, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (written == 0) return std::nullopt;
    if (written < needed) {
      full.resize(written);
      return full;
    }
    needed = written;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CheckedFile> open_checked_file(std::string_view path) {
  std::optional<std::wstring> wide = win32::to_utf16(path);
  if (!wide || wide->empty() || wide->find(L'\0') != std::wstring::npos) return std::nullopt;
  std::optional<std::wstring> full = full_path_of(*wide);
  if (!full) return std::nullopt;

  // Not inheritable (no security attributes). Directories fail to open
  // without FILE_FLAG_BACKUP_SEMANTICS.
  UniqueHandle file(win32::to_native(::CreateFileW(full->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!file) return std::nullopt;
  // Devices and pipes (NUL, CON, \\.\pipe\...) are not programs, and a read
  // from a pipe could block the caller for ever.
  if (::GetFileType(win32::to_handle(file.get())) != FILE_TYPE_DISK) return std::nullopt;

  std::optional<std::string> full_utf8 = win32::to_utf8(*full);
  if (!full_utf8) return std::nullopt;
  return CheckedFile{std::move(file), *std::move(full_utf8)};
}

}  // namespace zelvora::platform
