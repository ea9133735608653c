// The launch check's file: made full with GetFullPathNameW, judged on its
// text, looked at with attribute access (type, final path, location), and
// only then opened for reading
// with sharing for readers only, so that while it is held no other process
// can write, rename, replace or delete it.

#include <windows.h>

#include <string>

#include "platform/file.hpp"
#include "platform/trusted_location.hpp"
#include "platform/win32/local_path.hpp"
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
  // Devices, pipes and network paths are refused on their text: opening them
  // at all can have effects.
  if (!full || !win32::is_local_drive_path(*full)) return std::nullopt;

  // A first look with attribute access only: it reads nothing and keeps no
  // one from anything. Directories fail to open without
  // FILE_FLAG_BACKUP_SEMANTICS. Identification level: whatever answers the
  // open may learn who asks, but can never act as this service.
  constexpr DWORD NO_IMPERSONATION = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const UniqueHandle look(win32::to_native(::CreateFileW(full->c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, SHARE_ALL,
                                                         nullptr, OPEN_EXISTING, NO_IMPERSONATION, nullptr)));
  if (!look) return std::nullopt;
  const HANDLE looked_at = win32::to_handle(look.get());
  if (::GetFileType(looked_at) != FILE_TYPE_DISK) return std::nullopt;
  // The file must lie where the text says: no link, junction or mount point
  // in between, whose target could be changed before the launch.
  std::optional<std::wstring> final_path = win32::final_path_of(looked_at);
  if (!final_path || !win32::final_path_is(*final_path, *full)) return std::nullopt;
  // Only a file that administrators and this service alone can change, in
  // folders where nobody else can put a DLL beside it, is read at all.
  const LocationCheck where = check_location(look.get());
  if (!where.trusted()) return std::nullopt;

  // Now the file itself, for reading, with sharing for readers only: while it
  // is held no other process can write, rename, replace or delete it. Not
  // inheritable. It is a file on a local disk by now, where impersonation
  // levels mean nothing (and ReOpenFile refuses them).
  UniqueHandle file(win32::to_native(::ReOpenFile(looked_at, GENERIC_READ, FILE_SHARE_READ, 0)));
  if (!file) return std::nullopt;

  std::optional<std::string> full_utf8 = win32::to_utf8(*full);
  if (!full_utf8) return std::nullopt;
  return CheckedFile{std::move(file), *std::move(full_utf8), {}, std::nullopt, where.readable_by_everyone};
}

// The file is held without write sharing: a writer is refused, never kept waiting.
bool writer_waiting(const CheckedFile&) noexcept { return false; }

}  // namespace zelvora::platform
