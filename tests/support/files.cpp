// Test files through the standard library; the digest through the platform's
// SHA-256.

#include "support/files.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>

#include "platform/file.hpp"

namespace zelvora::test {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms EXECUTABLE = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;  // 0755
constexpr fs::perms READABLE =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;  // 0644

}  // namespace

void write_file(const fs::path& path, std::string_view content, bool executable) {
  {
    // The inner block closes the stream, and so flushes it, before the mode is changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // This also catches a failed open, since the stream keeps its error state through the write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  // The mode is replaced, not added to, so the umask has no say and rewriting an executable
  // without the flag takes its execute bits away.
  fs::permissions(path, executable ? EXECUTABLE : READABLE);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open yields no characters, so a missing file and an empty one look
  // alike to the caller.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void copy_file(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, EXECUTABLE);
}

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Unlike read_file, this throws, since an unreadable file would otherwise get the valid digest
  // of empty content.
  if (!in) throw std::runtime_error("cannot open " + path.string());
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  platform::Sha256 sha;
  sha.update(std::as_bytes(std::span<const char>(content.data(), content.size())));
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : sha.finish()) {
    // The high half comes first: 0xAF gives 10, "a", then 15, "f".
    hex += HEX[byte >> 4U];
    hex += HEX[byte & 0xFU];
  }
  return hex;
}

}  // namespace zelvora::test
