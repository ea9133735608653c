// One synchronous ReadFile on a file or pipe. A pipe whose write ends are all
// closed reports ERROR_BROKEN_PIPE (or ERROR_NO_DATA while closing): both are
// end of stream.

#include <windows.h>

#include <limits>

#include "platform/file.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {

ReadResult read_some(NativeHandle handle, std::span<std::byte> buffer) {
  constexpr std::size_t MAX_READ = std::numeric_limits<DWORD>::max();
  const DWORD wanted = static_cast<DWORD>(buffer.size() < MAX_READ ? buffer.size() : MAX_READ);
  DWORD read = 0;
  if (::ReadFile(win32::to_handle(handle), buffer.data(), wanted, &read, nullptr)) {
    return ReadResult{read, false};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_HANDLE_EOF) return ReadResult{0, false};
  return ReadResult{0, true};
}

}  // namespace zelvora::platform
