// Termination of a launched child: TerminateProcess with exit code 1 (with
// TerminateJobObject first, for everything it started), then an unbounded
// wait for its end; and its end seen without waiting. Errors (already ended)
// change nothing.

#include <windows.h>

#include "platform/process.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {
namespace {

ProcessEnd exit_code_of(HANDLE handle) {
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(handle, &exit_code)) return ProcessEnd{};
  return ProcessEnd{static_cast<std::int64_t>(exit_code), std::nullopt};
}

}  // namespace

ProcessEnd terminate_and_wait(NativeHandle process) noexcept {
  const HANDLE handle = win32::to_handle(process);
  ::TerminateProcess(handle, 1);
  if (::WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) return ProcessEnd{};
  return exit_code_of(handle);
}

ProcessEnd end_child_and_wait(const ChildHandles& child) noexcept {
  if (child.job) ::TerminateJobObject(win32::to_handle(child.job.get()), 1);
  return terminate_and_wait(child.process.get());
}

std::optional<ProcessEnd> reap_if_ended(NativeHandle process) noexcept {
  const HANDLE handle = win32::to_handle(process);
  const DWORD waited = ::WaitForSingleObject(handle, 0);
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  if (waited != WAIT_OBJECT_0) return ProcessEnd{};
  return exit_code_of(handle);
}

}  // namespace zelvora::platform
