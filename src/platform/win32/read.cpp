// One synchronous read of a file or pipe, and what each ReadFile result means.

#include <windows.h>

#include <limits>

#include "platform/file.hpp"
#include "platform/win32/read_outcome.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {

namespace win32 {

ReadOutcome classify_read(bool succeeded, DWORD bytes, DWORD error, DWORD wanted, bool is_pipe) noexcept {
  if (succeeded) {
    if (bytes > 0) return ReadOutcome::data;
    return is_pipe && wanted > 0 ? ReadOutcome::again : ReadOutcome::end;
  }
  if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_HANDLE_EOF) return ReadOutcome::end;
  return ReadOutcome::failed;
}

}  // namespace win32

ReadResult read_some(NativeHandle handle, std::span<std::byte> buffer) {
  constexpr std::size_t MAX_READ = std::numeric_limits<DWORD>::max();
  const DWORD wanted = static_cast<DWORD>(buffer.size() < MAX_READ ? buffer.size() : MAX_READ);
  const HANDLE native = win32::to_handle(handle);
  for (;;) {
    DWORD read = 0;
    const bool succeeded = ::ReadFile(native, buffer.data(), wanted, &read, nullptr) != FALSE;
    const DWORD error = succeeded ? ERROR_SUCCESS : ::GetLastError();
    // The file type is asked for only in the rare case where it matters.
    const bool is_pipe = succeeded && read == 0 && ::GetFileType(native) == FILE_TYPE_PIPE;
    switch (win32::classify_read(succeeded, read, error, wanted, is_pipe)) {
      case win32::ReadOutcome::data: return ReadResult{read, false};
      case win32::ReadOutcome::end: return ReadResult{0, false};
      case win32::ReadOutcome::again: continue;
      case win32::ReadOutcome::failed: return ReadResult{0, true};
    }
  }
}

}  // namespace zelvora::platform
