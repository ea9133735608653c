// The launch check: hash the file through the descriptor that will be run.
// Thread safety: stateless; each check has its own file, buffer and hash state.

#include "hub/launch_check.hpp"

#include "platform/system.hpp"

namespace zelvora {

std::string to_hex(const platform::Sha256Digest& digest) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    hex += HEX_DIGITS[byte >> 4];
    hex += HEX_DIGITS[byte & 0x0F];
  }
  return hex;
}

std::string file_digest(platform::NativeHandle file) {
  const std::optional<platform::Sha256Digest> digest = platform::sha256_of_file(file);
  return digest ? to_hex(*digest) : std::string();
}

std::string refusal_text(std::string_view computed, std::string_view accepted) {
  std::string text = "The SHA256 hash of the program requesting execution is: ";
  text += computed;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += accepted;
  text += '.';
  return text;
}

std::variant<platform::CheckedFile, std::string> check_launch(std::string_view path, std::string_view accepted,
                                                              const std::stop_token& cancelled) {
  std::optional<platform::CheckedFile> file = platform::open_checked_file(path);
  if (!file) return refusal_text("", accepted);
  // Hashing a large file takes seconds of processor time: it gives way to
  // the control server. The launch that follows runs at normal priority.
  std::optional<platform::Sha256Digest> digest;
  platform::run_at_low_priority(
      [&digest, &file, &cancelled] { digest = platform::sha256_of_checked_file(*file, cancelled); });
  // A writer that came while the file was hashed waits for it: an unfinished
  // check lets go of the file before anything else.
  if (!digest) {
    file.reset();
    return refusal_text("", accepted);
  }
  const std::string computed = to_hex(*digest);
  if (computed.size() != 64 || computed != accepted) {
    // The digest of a file the caller may not read would tell them about its
    // content: it is shown only for a file that every local user can read.
    return refusal_text(file->readable_by_everyone ? computed : "", accepted);
  }
  file->sha256 = *digest;
  return std::move(*file);
}

}  // namespace zelvora
