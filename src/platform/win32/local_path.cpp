// Local-drive paths judged on their text (rules in local_path.hpp).

#include "platform/win32/local_path.hpp"

#include <windows.h>

#include <array>
#include <climits>

namespace zelvora::platform::win32 {
namespace {

// Judges a path twice: by its text before anything is opened, then by the name the system gives
// the opened file. The text check wants a drive root, then walks the backslash-separated
// components, refusing the path at the first empty or device name. The later check strips the
// prefix from the final path and compares the rest with the text, so both must be in full form.
bool is_ascii_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Windows maps these names to devices in any folder and with any extension;
// trailing dots and spaces are dropped before the comparison.
bool is_dos_device_name(std::wstring_view component) {
  // Cuts at the first dot, so "nul .tar.gz" gives "nul ", and the trim below leaves "nul", a
  // match.
  std::wstring_view base = component.substr(0, component.find(L'.'));
  while (!base.empty() && (base.back() == L' ' || base.back() == L'.')) base.remove_suffix(1);
  static constexpr std::array<std::wstring_view, 6> NAMES = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (std::wstring_view name : NAMES) {
    if (equal_ignoring_case(base, name)) return true;
  }
  if (base.size() != 4) return false;
  const std::wstring_view prefix = base.substr(0, 3);
  if (!equal_ignoring_case(prefix, L"COM") && !equal_ignoring_case(prefix, L"LPT")) return false;
  const wchar_t digit = base[3];
  // U+00B9, U+00B2, U+00B3: superscript one, two and three.
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
}

}  // namespace

bool is_local_drive_path(std::wstring_view full_path) {
  if (full_path.size() < 4 || !is_ascii_letter(full_path[0]) || full_path[1] != L':' || full_path[2] != L'\\') {
    return false;
  }
  const std::wstring_view rest = full_path.substr(3);
  if (rest.find_first_of(L":/") != std::wstring_view::npos) return false;
  std::size_t begin = 0;
  // The bound includes the size itself so that a trailing backslash is caught: for "C:\a\" the
  // rest is "a\", begin reaches 2, and the empty last component refuses the path.
  while (begin <= rest.size()) {
    const std::size_t end = rest.find(L'\\', begin);
    const std::wstring_view component = rest.substr(begin, end == std::wstring_view::npos ? rest.npos : end - begin);
    if (component.empty() || is_dos_device_name(component)) return false;
    if (end == std::wstring_view::npos) break;
    begin = end + 1;
  }
  return true;
}

bool final_path_is(std::wstring_view final_path, std::wstring_view full_path) {
  constexpr std::wstring_view PREFIX = L"\\\\?\\";
  if (!final_path.starts_with(PREFIX)) return false;
  const std::wstring_view path = final_path.substr(PREFIX.size());
  // CompareStringOrdinal takes int lengths, so a longer text must be refused before the casts
  // below.
  if (path.size() > INT_MAX || full_path.size() > INT_MAX) return false;
  // The file system's own rule for letter case, beyond ASCII.
  return ::CompareStringOrdinal(path.data(), static_cast<int>(path.size()), full_path.data(),
                                static_cast<int>(full_path.size()), TRUE) == CSTR_EQUAL;
}

std::optional<std::wstring> final_path_of(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    // On success the length leaves out the terminator and is below the buffer size; otherwise it
    // is the size needed, and the loop asks again, since the path may have grown meanwhile.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);  // the size needed, its terminator included
  }
}

}  // namespace zelvora::platform::win32
