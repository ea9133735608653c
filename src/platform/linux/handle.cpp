// Linux handles are file descriptors.

#include <unistd.h>

#include "platform/handle.hpp"

namespace zelvora::platform {

void close_native_handle(NativeHandle handle) noexcept {
  // Linux releases the descriptor even when close() reports EINTR: never retry.
  ::close(static_cast<int>(handle));
}

}  // namespace zelvora::platform
