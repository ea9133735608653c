// SHA-256 of a whole file, read through the platform's reads.
// Thread safety: stateless; each call has its own buffer and hash state.

#include <cstddef>
#include <memory>

#include "platform/file.hpp"

namespace zelvora::platform {

std::optional<Sha256Digest> sha256_of_file(NativeHandle file, const std::stop_token& cancelled) {
  Sha256 hash;
  SequentialFileReader reader(file);
  const auto storage = std::make_unique<std::byte[]>(FILE_HASH_READ_BYTES);
  const std::span<std::byte> buffer(storage.get(), FILE_HASH_READ_BYTES);
  for (;;) {
    if (cancelled.stop_requested()) return std::nullopt;
    const ReadResult read = reader.read(buffer);
    if (read.failed) return std::nullopt;
    if (read.bytes == 0) break;
    hash.update(std::span<const std::byte>(buffer.data(), read.bytes));
  }
  return hash.finish();
}

}  // namespace zelvora::platform
