// TempDir over mkdtemp on Linux, over a counted name on Windows.

#include "support/temp_dir.hpp"

#include <stdexcept>
#include <system_error>

#include "support/files.hpp"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#else
#include <stdlib.h>
#endif

namespace zelvora::test {

#ifdef _WIN32
TempDir::TempDir() {
  // No mkdtemp: the process id and a count make the name; a leftover of an
  // earlier run with the same name is passed over.
  static std::atomic<unsigned> count{0};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  do {
    path_ = base / ("zelvora-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count));
  } while (!std::filesystem::create_directory(path_));
  removed_ = path_;
}
#else
TempDir::TempDir() : TempDir(std::string("/tmp")) {}

TempDir::TempDir(const std::string& parent) {
  std::string pattern = parent + "/zelvora-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  removed_ = pattern;
  std::filesystem::permissions(removed_, std::filesystem::perms(0755));
  path_ = removed_ / "d";
  std::filesystem::create_directory(path_);
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
}
#endif

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(removed_, ignored);
}

std::filesystem::path TempDirTest::write_file(const std::string& name, std::string_view content) {
  std::filesystem::path path = dir_ / name;
  test::write_file(path, content);
  return path;
}

}  // namespace zelvora::test
