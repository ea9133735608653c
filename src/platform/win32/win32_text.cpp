// UTF-8 <-> UTF-16 conversion through MultiByteToWideChar/WideCharToMultiByte
// with invalid input refused rather than replaced.

#include "platform/win32/win32_text.hpp"

#include <climits>

namespace zelvora::platform::win32 {

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// length.
std::optional<std::wstring> to_utf16(std::string_view utf8) {
  // Answered here because the Windows call reports a zero input length as an error, which would
  // turn empty text into nullopt.
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int in_length = static_cast<int>(utf8.size());
  // With an explicit input length no terminator is needed or counted, and an inner NUL is
  // converted like other characters.
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_length, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_length, out.data(), length) != length) {
    return std::nullopt;
  }
  return out;
}

// Mirrors to_utf16, with lengths now counted in UTF-16 units going in and bytes coming out: "é" is
// one unit and gives two bytes.
std::optional<std::string> to_utf8(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  if (utf16.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int in_length = static_cast<int>(utf16.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in_length, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in_length, out.data(), length, nullptr,
                            nullptr) != length) {
    return std::nullopt;
  }
  return out;
}

}  // namespace zelvora::platform::win32
