#pragma once
// UTF-8 <-> UTF-16 conversion and HANDLE <-> NativeHandle casts for the Win32
// backend. Text inside the service is UTF-8; every Windows call takes UTF-16.
// Thread safety: pure functions.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.hpp"

namespace zelvora::platform::win32 {

inline HANDLE to_handle(NativeHandle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }
inline NativeHandle to_native(HANDLE handle) noexcept { return reinterpret_cast<NativeHandle>(handle); }

// Strict conversion: nullopt for text that is not valid UTF-8. A NUL inside
// the text is kept (callers that hand the text to Windows must refuse it).
std::optional<std::wstring> to_utf16(std::string_view utf8);

// Strict conversion: nullopt for unpaired surrogates.
std::optional<std::string> to_utf8(std::wstring_view utf16);

}  // namespace zelvora::platform::win32
