// Hashing a file in 64 KiB reads through the platform's SHA-256.

#include "ctl/file_digest.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace zelvora::ctl {

std::optional<std::string> sha256_hex(platform::NativeHandle file) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  platform::Sha256 hash;
  std::vector<std::byte> buffer(65536);
  for (;;) {
    const platform::ReadResult read = platform::read_some(file, buffer);
    if (read.failed) return std::nullopt;
    if (read.bytes == 0) break;
    hash.update(std::span<const std::byte>(buffer.data(), read.bytes));
  }
  std::string hex;
  for (const std::uint8_t byte : hash.finish()) {
    hex += HEX_DIGITS[byte >> 4];
    hex += HEX_DIGITS[byte & 0x0F];
  }
  return hex;
}

}  // namespace zelvora::ctl
