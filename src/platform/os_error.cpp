// The client's text for an OS error: the system's message and the number.
// Thread safety: stateless.

#include <string>

#include "platform/handle.hpp"

namespace zelvora::platform {

std::string describe_os_error(OsError error) {
  return system_message(error) + " (os error " + std::to_string(error.code) + ")";
}

}  // namespace zelvora::platform
