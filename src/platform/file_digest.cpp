// SHA-256 of a whole file, read through the platform's reads.
// Thread safety: stateless; each call has its own buffer and hash state.

#include <array>
#include <cstddef>

#include "platform/file.hpp"

namespace zelvora::platform {

std::optional<Sha256Digest> sha256_of_file(NativeHandle file) {
  Sha256 hash;
  std::array<std::byte, 4096> buffer;
  for (;;) {
    const ReadResult read = read_some(file, buffer);
    if (read.failed) return std::nullopt;
    if (read.bytes == 0) break;
    hash.update(std::span<const std::byte>(buffer.data(), read.bytes));
  }
  return hash.finish();
}

}  // namespace zelvora::platform
