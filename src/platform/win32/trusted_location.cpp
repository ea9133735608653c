// The trusted-location rule on Windows: the security descriptors of the file
// and of every folder above its final path.
//
// Race safety: the final path comes from the handle (junctions, links and
// mount points resolved). The folders are opened from the drive's root
// down, each without following a reparse point, and each is judged as it is
// opened; the walk stops at the first failure. So a folder is only reached
// through folders that nobody outside the trusted accounts can change, and
// none can be swapped behind the walk. Then every entry of the program's own
// folder is judged as the program is (the loader looks there first), listed
// through the folder's handle. The file's final path is read again at the
// end: if the file moved meanwhile, the judged chain may not be its own.
//
// Thread safety: stateless; callable from any thread.

#include "platform/trusted_location.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/local_path.hpp"
#include "platform/win32/security_descriptor_rule.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {
namespace {

using win32::EntryRole;
using win32::final_path_of;
using win32::LocalMemory;

// "\\?\X:\..." is a local drive; "\\?\UNC\..." and anything else is not.
bool on_local_drive(const std::wstring& final_path) {
  return final_path.size() >= 7 && final_path.compare(0, 4, L"\\\\?\\") == 0 && final_path[5] == L':' &&
         final_path[6] == L'\\' &&
         ((final_path[4] >= L'A' && final_path[4] <= L'Z') || (final_path[4] >= L'a' && final_path[4] <= L'z'));
}

// The process token's user, owned by the returned buffer.
std::vector<BYTE> own_account() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(win32::to_native(raw));
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !::GetTokenInformation(raw, TokenUser, user.data(), size, &size)) return {};
  return user;
}

// The owner and DACL of an open entry; null when they cannot be read.
LocalMemory security_of(HANDLE entry) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return nullptr;
  }
  return LocalMemory(descriptor);
}

// A folder of the chain, neither followed through a reparse point nor
// anything but a folder.
UniqueHandle open_folder(const std::wstring& path, DWORD extra_access = 0) {
  UniqueHandle folder(
      win32::to_native(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | extra_access,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!folder || !::GetFileInformationByHandle(win32::to_handle(folder.get()), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return UniqueHandle{};
  }
  return folder;
}

std::string utf8_of(const std::wstring& text) { return win32::to_utf8(text).value_or(std::string{}); }

// The names in an open folder (FILE_LIST_DIRECTORY), "." and ".." left out;
// nullopt when it cannot be listed.
std::optional<std::vector<std::wstring>> names_in(HANDLE folder) {
  std::vector<std::wstring> names;
  alignas(FILE_FULL_DIR_INFO) std::byte buffer[16 * 1024];
  FILE_INFO_BY_HANDLE_CLASS request = FileFullDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(folder, request, buffer, sizeof buffer)) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return names;
      return std::nullopt;
    }
    request = FileFullDirectoryInfo;
    const std::byte* at = buffer;
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") names.push_back(std::move(name));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

// One entry of the program's folder, not followed through a reparse point.
UniqueHandle open_entry(const std::wstring& path) {
  return UniqueHandle(win32::to_native(::CreateFileW(
      path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
}

}  // namespace

LocationCheck check_location(NativeHandle file, const std::optional<std::string>& service_account) {
  LocationCheck check;
  const HANDLE handle = win32::to_handle(file);
  // Devices and pipes (NUL, CON, \\.\pipe\...) are not files in a folder,
  // whatever path Wine may give them.
  if (::GetFileType(handle) != FILE_TYPE_DISK) return check;
  const std::optional<std::wstring> final_path = final_path_of(handle);
  if (!final_path || !on_local_drive(*final_path)) return check;
  const std::wstring drive_path = final_path->substr(4);  // "X:\..."
  check.file_path = utf8_of(drive_path);

  const std::vector<BYTE> account = own_account();
  PSID own = account.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(account.data())->User.Sid;
  LocalMemory given;
  if (service_account) {
    const std::optional<std::wstring> text = win32::to_utf16(*service_account);
    PSID sid = nullptr;
    if (!text || !::ConvertStringSidToSidW(text->c_str(), &sid)) return check;
    given.reset(sid);
    own = sid;
  }

  using Part = LocationCheck::Part;
  auto judge = [&](HANDLE entry, const std::wstring& path, EntryRole role,
                   Part part) -> std::optional<win32::DescriptorVerdict> {
    const LocalMemory descriptor = security_of(entry);
    if (!descriptor) return std::nullopt;
    win32::DescriptorVerdict verdict = win32::judge_security_descriptor(descriptor.get(), own, role);
    if (!verdict.changers.empty()) {
      check.verdict = LocationCheck::Verdict::changeable_by_others;
      check.untrusted_path = utf8_of(path);
      check.untrusted_part = part;
      for (std::string& sid : verdict.changers) check.changers.push_back({Changer::Kind::account, std::move(sid)});
    }
    return verdict;
  };
  auto changed = [&check] {
    check.verdict = LocationCheck::Verdict::changed_while_checked;
    return check;
  };

  // Folders: "X:\", then every prefix up to the last "\".
  const std::size_t last_separator = drive_path.rfind(L'\\');
  const std::size_t parent_separator =
      last_separator > 2 ? drive_path.rfind(L'\\', last_separator - 1) : std::wstring::npos;
  UniqueHandle own_folder;
  std::wstring own_folder_path;
  for (std::size_t end = 2; end != std::wstring::npos && end <= last_separator; end = drive_path.find(L'\\', end + 1)) {
    const std::wstring folder_path = end == 2 ? drive_path.substr(0, 3) : drive_path.substr(0, end);
    const bool is_own_folder = end == last_separator;
    UniqueHandle folder = open_folder(L"\\\\?\\" + folder_path, is_own_folder ? FILE_LIST_DIRECTORY : 0);
    if (!folder) return changed();
    const EntryRole role = is_own_folder             ? EntryRole::own_folder
                           : end == parent_separator ? EntryRole::parent_folder
                                                     : EntryRole::folder_above;
    const std::optional<win32::DescriptorVerdict> verdict =
        judge(win32::to_handle(folder.get()), folder_path, role, Part::folder_above);
    if (!verdict) return changed();
    if (check.verdict == LocationCheck::Verdict::changeable_by_others) return check;
    if (is_own_folder) {
      own_folder = std::move(folder);
      own_folder_path = folder_path;
    }
  }

  const std::optional<win32::DescriptorVerdict> verdict = judge(handle, drive_path, EntryRole::file, Part::file);
  if (!verdict) return changed();
  if (check.verdict == LocationCheck::Verdict::changeable_by_others) return check;

  // Every other entry beside the program, as the program itself.
  const std::optional<std::vector<std::wstring>> names = names_in(win32::to_handle(own_folder.get()));
  if (!names) return changed();
  const std::wstring prefix = own_folder_path.back() == L'\\' ? own_folder_path : own_folder_path + L'\\';
  for (const std::wstring& name : *names) {
    const std::wstring entry_path = prefix + name;
    const UniqueHandle entry = open_entry(L"\\\\?\\" + entry_path);
    if (!entry) {
      // Gone meanwhile: nothing is left of it to load.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) continue;
      return changed();
    }
    if (!judge(win32::to_handle(entry.get()), entry_path, EntryRole::file, Part::beside_file)) return changed();
    if (check.verdict == LocationCheck::Verdict::changeable_by_others) return check;
  }
  if (final_path_of(handle) != final_path) return changed();
  check.verdict = LocationCheck::Verdict::trusted;
  check.readable_by_everyone = verdict->readable_by_everyone;
  return check;
}

std::string describe_changer(const Changer& changer) {
  if (changer.kind == Changer::Kind::everyone) return "everyone";
  if (changer.id.empty()) return "an unknown owner";
  const std::optional<std::wstring> text = win32::to_utf16(changer.id);
  PSID sid = nullptr;
  if (!text || !::ConvertStringSidToSidW(text->c_str(), &sid)) return changer.id;
  const LocalMemory owned(sid);
  std::wstring name(256, L'\0');
  std::wstring domain(256, L'\0');
  DWORD name_size = static_cast<DWORD>(name.size());
  DWORD domain_size = static_cast<DWORD>(domain.size());
  SID_NAME_USE use{};
  if (!::LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use)) {
    return changer.id;
  }
  name.resize(name_size);
  domain.resize(domain_size);
  const std::wstring account = domain.empty() ? name : domain + L"\\" + name;
  return utf8_of(account) + " (" + changer.id + ")";
}

LocationCheck check_own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return LocationCheck{};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE self =
      ::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  if (self == INVALID_HANDLE_VALUE) return LocationCheck{};
  const UniqueHandle owned(win32::to_native(self));
  return check_location(owned.get());
}

}  // namespace zelvora::platform
