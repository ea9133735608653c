// The ControlGroups value (see control_groups.hpp).
// Thread safety: no state.

#include "service/windows/control_groups.hpp"

#include <windows.h>

#include <optional>

#include "platform/handle.hpp"

namespace zelvora::service {
namespace {

// NUL is not in this set because split_control_groups has already cut the data at each NUL before
// it trims.
constexpr std::wstring_view WHITE_SPACE = L" \t\r\n";

// Gives a view into the caller's text, so that text must outlive it. Text of white space alone
// returns early, since substr would throw on npos. For L"  ab " first is 2 and the last kept index
// is 3, so the length is 3 - 2 + 1 = 2.
std::wstring_view trimmed(std::wstring_view text) {
  const std::size_t first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::wstring_view::npos) return {};
  return text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
}

// nullopt for text with unpaired surrogates.
std::optional<std::string> utf8_of(std::wstring_view text) {
  // WideCharToMultiByte fails on a length of zero, which would make empty text look invalid.
  if (text.empty()) return std::string{};
  const int length = static_cast<int>(text.size());
  // This call only measures. WC_ERR_INVALID_CHARS makes an unpaired surrogate fail the call
  // instead of becoming a replacement character.
  const int size =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(), size, nullptr, nullptr) !=
      size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::vector<std::string> split_control_groups(std::wstring_view data, std::vector<std::string>& problems) {
  std::vector<std::string> entries;
  while (!data.empty()) {
    const std::size_t end = data.find(L'\0');
    const std::wstring_view entry = trimmed(data.substr(0, end));
    // Without a NUL the rest was the last entry. npos + 1 would wrap to 0 and the loop would never
    // end.
    data = end == std::wstring_view::npos ? std::wstring_view{} : data.substr(end + 1);
    // An empty string is skipped and does not end the list, so entries after it still count.
    if (entry.empty()) continue;
    if (std::optional<std::string> text = utf8_of(entry)) {
      entries.push_back(std::move(*text));
    } else {
      // The position counts kept entries and earlier problems: after one good entry, a bad one is
      // 1 + 0 + 1 = 2.
      problems.push_back("entry " + std::to_string(entries.size() + problems.size() + 1) + " is not valid text");
    }
  }
  return entries;
}

control::AccessPolicy read_control_groups(const wchar_t* key, std::vector<std::string>& problems) {
  constexpr DWORD TYPES = RRF_RT_REG_MULTI_SZ | RRF_RT_REG_SZ;
  DWORD size = 0;
  LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, key, CONTROL_GROUPS_VALUE, TYPES, nullptr, nullptr, &size);
  std::wstring data;
  // The value may change between the two calls: a few tries.
  for (int attempt = 0; status == ERROR_SUCCESS || status == ERROR_MORE_DATA; ++attempt) {
    // After four reads that each found the value grown, status is still ERROR_MORE_DATA and leads
    // to the refusal below.
    if (attempt == 4) break;
    // size is in bytes: 20 bytes give 11 characters, one of them spare. A read that finds too
    // little room updates size for the next try.
    data.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    status = ::RegGetValueW(HKEY_LOCAL_MACHINE, key, CONTROL_GROUPS_VALUE, TYPES, nullptr, data.data(), &size);
    if (status == ERROR_SUCCESS) {
      // Cuts the spare room off; terminating NULs may stay, as they only yield empty entries.
      data.resize(size / sizeof(wchar_t));
      const std::vector<std::string> entries = split_control_groups(data, problems);
      return control::AccessPolicy::for_entries(entries, problems);
    }
  }
  if (status == ERROR_FILE_NOT_FOUND) return {};  // no key or no value: everyone, as by default
  problems.push_back(std::string("the value ") +
                     (status == ERROR_UNSUPPORTED_TYPE
                          ? std::string("is neither REG_MULTI_SZ nor REG_SZ")
                          : "cannot be read: " + platform::describe_os_error({static_cast<std::uint32_t>(status)})) +
                     "; only LocalSystem may start or stop");
  return control::AccessPolicy::system_account_only();
}

}  // namespace zelvora::service
