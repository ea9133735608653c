// One synchronous read(2) on a file or pipe; interrupted reads are retried.
// A pipe whose write ends are all closed reads 0 bytes: end of stream.

#include <unistd.h>

#include <cerrno>

#include "platform/file.hpp"

namespace zelvora::platform {

ReadResult read_some(NativeHandle handle, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle), buffer.data(), buffer.size());
    if (got >= 0) return ReadResult{static_cast<std::size_t>(got), false};
    if (errno != EINTR) return ReadResult{0, true};
  }
}

}  // namespace zelvora::platform
