#pragma once
// Making a PATH absolute against the caller's working directory before it is
// sent: the service would otherwise resolve it against its own. The text is
// joined, not resolved: symbolic links and ".." are left to the service's
// system, which sees the same file tree.
// Thread safety: pure functions.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelvora::ctl {

enum class PathStyle { posix, windows };

// Windows keeps a current directory per drive; this gives the one of a drive
// letter (upper case), or nullopt when the drive has none recorded.
using DriveDirectory = std::function<std::optional<std::string>(char drive)>;

// POSIX: an absolute path is kept; anything else is joined to `current`.
// Windows ("\" and "/" both separate):
//   C:\dir\file, \\server\share\file, \\?\..., \\.\...   kept as they are
//   \dir\file   (root-relative)   on the drive, or UNC share, of `current`
//   C:file, C:  (drive-relative)  against C:'s current directory: `current`
//                                 itself when it is on C:, else the drive's
//                                 own (`drive_directory`), else the
//                                 root of C:
//   file, .\file, ..\file         joined to `current`
std::string make_absolute(std::string_view path, std::string_view current, PathStyle style,
                          const DriveDirectory& drive_directory = {});

}  // namespace zelvora::ctl
