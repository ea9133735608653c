// The service's own hashing routine, rendered as lower-case hex.

#include "ctl/file_digest.hpp"

#include "platform/file.hpp"

namespace zelvora::ctl {

std::optional<std::string> sha256_hex(platform::NativeHandle file) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  const std::optional<platform::Sha256Digest> digest = platform::sha256_of_file(file);
  if (!digest) return std::nullopt;
  std::string hex;
  for (const std::uint8_t byte : *digest) {
    hex += HEX_DIGITS[byte >> 4];
    hex += HEX_DIGITS[byte & 0x0F];
  }
  return hex;
}

}  // namespace zelvora::ctl
