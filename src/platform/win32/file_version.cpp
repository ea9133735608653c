// A file's version from its handle (see file_version.hpp).

#include "platform/win32/file_version.hpp"

namespace zelvora::platform::win32 {

std::optional<FileVersion> version_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  FILE_BASIC_INFO basic{};
  // Two queries, because only FILE_BASIC_INFO carries the change time. If either fails there is no
  // version at all, never a partial one.
  if (!::GetFileInformationByHandle(file, &information) ||
      !::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  // The high halves are widened before the shift: high 1 and low 5 give 4294967301.
  return FileVersion{FileIdentity{information.dwVolumeSerialNumber,
                                  (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow},
                     (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow,
                     basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart};
}

}  // namespace zelvora::platform::win32
