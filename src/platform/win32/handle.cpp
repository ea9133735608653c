// Win32 handles are HANDLEs; CloseHandle releases every kind the backend
// keeps in a UniqueHandle (files, pipes, processes, threads).

#include <windows.h>

#include "platform/handle.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {

void close_native_handle(NativeHandle handle) noexcept { ::CloseHandle(win32::to_handle(handle)); }

}  // namespace zelvora::platform
