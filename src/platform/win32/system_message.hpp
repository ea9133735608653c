#pragma once
// The system's message text for a Windows error code, as the service shows it.
// Thread safety: pure function.

#include <cstdint>
#include <string>

namespace zelvora::platform::win32 {

// FormatMessageW's text for `code` (system table, inserts ignored, default
// language), trailing white space removed. When Windows has no text:
// "OS Error <code> (FormatMessageW() returned error <its own error>)"; when
// the text is not valid UTF-16: "OS Error <code> (FormatMessageW() returned
// invalid UTF-16)".
std::string system_message(std::uint32_t code);

}  // namespace zelvora::platform::win32
