// A file's identity: the volume serial number and the file index.

#include <windows.h>

#include "platform/file.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {

std::optional<FileIdentity> identify_file(NativeHandle handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(win32::to_handle(handle), &information)) return std::nullopt;
  return FileIdentity{information.dwVolumeSerialNumber,
                      (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

}  // namespace zelvora::platform
