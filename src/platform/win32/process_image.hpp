#pragma once
// Which file a process runs (Windows): its image, found from the process
// handle and opened for its attributes only, at identification level, so no
// pipe or file server can act as the service.
// Thread safety: a plain function; callable from any thread.

#include <windows.h>

#include <optional>

#include "platform/file.hpp"

namespace zelvora::platform::win32 {

// The identity of the image file of `process` (a handle with at least
// PROCESS_QUERY_LIMITED_INFORMATION); nullopt when it cannot be found.
std::optional<FileIdentity> image_identity_of(HANDLE process);

}  // namespace zelvora::platform::win32
