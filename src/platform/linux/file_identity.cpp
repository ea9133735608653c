// A file's identity: st_dev and st_ino.

#include <sys/stat.h>

#include "platform/file.hpp"

namespace zelvora::platform {

std::optional<FileIdentity> identify_file(NativeHandle handle) {
  struct stat status {};
  if (::fstat(static_cast<int>(handle), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace zelvora::platform
