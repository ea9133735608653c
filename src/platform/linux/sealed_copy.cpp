// Sealed memory-file copies (memfd_create + sendfile + F_ADD_SEALS).
// Thread safety: stateless; each call works on its own descriptors.

#include "platform/linux/sealed_copy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/descriptors.hpp"

// Kernels from 6.3 on want to be told that a memory file may be executed;
// older ones reject the flag, and then the call is repeated without it.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace zelvora::platform::posix {

UniqueHandle make_sealed_copy(NativeHandle source) noexcept {
  constexpr unsigned FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  int memory_file = ::memfd_create("zelvora-checked-program", FLAGS | MFD_EXEC);
  if (memory_file < 0 && errno == EINVAL) memory_file = ::memfd_create("zelvora-checked-program", FLAGS);
  if (memory_file < 0) return UniqueHandle{};
  UniqueHandle copy = above_standard_streams(UniqueHandle{memory_file});
  if (!copy) return copy;

  const int from = static_cast<int>(source);
  const int to = static_cast<int>(copy.get());
  // One byte more than allowed is asked for, to notice a larger file.
  off_t offset = 0;
  for (;;) {
    const std::size_t wanted = MAX_SEALED_COPY_BYTES + 1 - static_cast<std::size_t>(offset);
    if (wanted == 0) {
      errno = EFBIG;
      return UniqueHandle{};
    }
    const ssize_t sent = ::sendfile(to, from, &offset, wanted);
    if (sent == 0) break;
    if (sent < 0) {
      if (errno == EINTR) continue;
      return UniqueHandle{};
    }
  }
  constexpr int SEALS = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (::fcntl(to, F_ADD_SEALS, SEALS) != 0) return UniqueHandle{};
  if (::lseek(to, 0, SEEK_SET) != 0) return UniqueHandle{};
  return copy;
}

}  // namespace zelvora::platform::posix
