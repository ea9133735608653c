// SHA-256 of a whole file, read through the platform's reads.
// Thread safety: stateless; each call has its own buffer and hash state.

#include <cstddef>
#include <memory>

#include "platform/file.hpp"

namespace zelvora::platform {

namespace {

// The whole file's digest; nullopt when a read fails or `give_up` says so
// before a read.
template <typename GiveUp>
std::optional<Sha256Digest> hash_until(NativeHandle file, const GiveUp& give_up) {
  Sha256 hash;
  SequentialFileReader reader(file);
  const auto storage = std::make_unique<std::byte[]>(FILE_HASH_READ_BYTES);
  const std::span<std::byte> buffer(storage.get(), FILE_HASH_READ_BYTES);
  for (;;) {
    if (give_up()) return std::nullopt;
    const ReadResult read = reader.read(buffer);
    if (read.failed) return std::nullopt;
    if (read.bytes == 0) break;
    hash.update(std::span<const std::byte>(buffer.data(), read.bytes));
  }
  return hash.finish();
}

}  // namespace

std::optional<Sha256Digest> sha256_of_file(NativeHandle file, const std::stop_token& cancelled) {
  return hash_until(file, [&cancelled] { return cancelled.stop_requested(); });
}

std::optional<Sha256Digest> sha256_of_checked_file(const CheckedFile& file, const std::stop_token& cancelled) {
  return hash_until(file.file.get(), [&] { return cancelled.stop_requested() || writer_waiting(file); });
}

}  // namespace zelvora::platform
