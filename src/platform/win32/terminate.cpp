// Termination of a launched child: TerminateProcess with exit code 1, then an
// unbounded wait for its end. Errors (already ended) change nothing.

#include <windows.h>

#include "platform/process.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {

void terminate_and_wait(NativeHandle process) noexcept {
  const HANDLE handle = win32::to_handle(process);
  ::TerminateProcess(handle, 1);
  if (::WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0) {
    DWORD exit_code = 0;
    ::GetExitCodeProcess(handle, &exit_code);  // read as the end of the wait; not used
  }
}

}  // namespace zelvora::platform
