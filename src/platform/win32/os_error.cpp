// Windows error codes: FormatMessageW's text.

#include <windows.h>

#include <array>
#include <string>

#include "platform/handle.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {

// Turns an error code into UTF-8 text without its trailing white space, falling back to a text
// with the number when the system has no message or its UTF-16 cannot be converted.
std::string system_message(OsError error) {
  const std::uint32_t code = error.code;
  std::array<wchar_t, 2048> buffer{};
  // Inserts are ignored because no arguments are passed for placeholders such as %1.
  const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        buffer.data(), static_cast<DWORD>(buffer.size()), nullptr);
  if (length == 0) {
    // Read before any string is built, as later calls may overwrite the thread's last error.
    const DWORD format_error = ::GetLastError();
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " + std::to_string(format_error) +
           ")";
  }
  std::wstring_view text(buffer.data(), length);
  // The system ends its texts with a line break.
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\r' ||
                           text.back() == L'\n' || text.back() == L'\v' || text.back() == L'\f')) {
    text.remove_suffix(1);
  }
  std::optional<std::string> utf8 = win32::to_utf8(text);
  if (!utf8) return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
  return *std::move(utf8);
}

}  // namespace zelvora::platform
