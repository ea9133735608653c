#pragma once
// Whole-file reads and writes for test inputs, and the digest of a file.
// Thread safety: plain functions; callers keep their files apart.

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvora::test {

// Writes `content`; `executable` also sets the execute bits (Linux).
void write_file(const std::filesystem::path& path, std::string_view content, bool executable = false);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Copies `from` over `to`, which becomes executable.
void copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Lower-case hex SHA-256 of the file's content.
std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace zelvora::test
