// The launch check: hash the file through the descriptor that will be run.
// Thread safety: stateless; each check has its own file, buffer and hash state.

#include "service/hub/launch_check.hpp"

#include <array>
#include <cstddef>

namespace zelvora {

// Reads in 4,096-byte pieces until a read returns no bytes, so the file is never held whole in
// memory. A failed read gives an empty string, which check_launch tells apart from a digest by its
// length.
std::string file_digest(platform::NativeHandle file) {
  platform::Sha256 hash;
  std::array<std::byte, 4096> buffer;
  for (;;) {
    const platform::ReadResult read = platform::read_some(file, buffer);
    if (read.failed) return {};
    if (read.bytes == 0) break;
    hash.update(std::span<const std::byte>(buffer.data(), read.bytes));
  }
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  const std::array<std::uint8_t, 32> digest = hash.finish();
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    // The high four bits come first: 0xAF gives "af", and the 32 bytes give 64 lowercase digits.
    hex += HEX_DIGITS[byte >> 4];
    hex += HEX_DIGITS[byte & 0x0F];
  }
  return hex;
}

std::string refusal_text(std::string_view computed, std::string_view accepted) {
  std::string text = "The SHA256 hash of the program requesting execution is: ";
  text += computed;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += accepted;
  text += '.';
  return text;
}

std::variant<platform::CheckedFile, std::string> check_launch(std::string_view path, std::string_view accepted) {
  std::optional<platform::CheckedFile> file = platform::open_checked_file(path);
  if (!file) return refusal_text("", accepted);
  std::string computed = file_digest(file->file.get());
  // The length test turns down a failed read even when `accepted` is itself empty. The comparison
  // is exact, so `accepted` must be in lowercase hex.
  if (computed.size() != 64 || computed != accepted) return refusal_text(computed, accepted);
  return std::move(*file);
}

}  // namespace zelvora
