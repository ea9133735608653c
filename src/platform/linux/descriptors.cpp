// Descriptor helpers: every descriptor made here is close-on-exec from birth.
// Thread safety: stateless; callable from any thread.

#include "platform/linux/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelvora::platform::posix {

UniqueHandle above_standard_streams(UniqueHandle handle) noexcept {
  if (!handle || handle.get() > 2) return handle;
  const int raised = ::fcntl(static_cast<int>(handle.get()), F_DUPFD_CLOEXEC, 3);
  if (raised < 0) return UniqueHandle{};
  return UniqueHandle{raised};
}

bool make_pipe(Pipe& pipe) noexcept {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe.read = above_standard_streams(UniqueHandle{ends[0]});
  pipe.write = above_standard_streams(UniqueHandle{ends[1]});
  if (!pipe.read || !pipe.write) {
    const int error = errno;
    pipe.read.reset();
    pipe.write.reset();
    errno = error;
    return false;
  }
  return true;
}

}  // namespace zelvora::platform::posix
