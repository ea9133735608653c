#pragma once
// The trusted-location walk with what it reached: the Linux launch check
// opens the file for reading from the folder descriptor the walk judged, so
// that what it reads and runs is reached through judged folders of this
// process's own mount namespace only.
// Thread safety: stateless; callable from any thread.

#include <sys/types.h>

#include <string>

#include "platform/trusted_location.hpp"

namespace zelvora::platform::posix {

struct WalkedLocation {
  LocationCheck check;
  // Set when the verdict is trusted: the file's own folder (O_PATH), opened
  // from "/" one judged folder below the other without following a link,
  // and the file's name in it.
  UniqueHandle own_folder;
  std::string name;
};

// check_location's walk for the file behind `file`, trusting root and
// `service_uid`.
WalkedLocation walk_location(int file, uid_t service_uid);

}  // namespace zelvora::platform::posix
