#pragma once
// The version of an open file (FileVersion, file.hpp) on Windows: volume
// serial number and file index, size, last-write and change times.
// Thread safety: pure function.

#include <windows.h>

#include <optional>

#include "platform/file.hpp"

namespace zelvora::platform::win32 {

// nullopt when the system cannot tell.
std::optional<FileVersion> version_of(HANDLE file);

}  // namespace zelvora::platform::win32
