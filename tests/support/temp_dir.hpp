#pragma once
// A fresh directory of the test's own, removed with everything in it when the
// object dies; and a gtest fixture holding one per test.
// Thread safety: each object belongs to the test that made it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvora::test {

class TempDir {
 public:
  // Under /tmp on Linux (a file system with leases), under the temporary
  // directory on Windows. On Linux its mode is 0755: every local user may
  // look into it, as into the folders an installed program lives in; and it
  // lies one level below a 0755 folder of its own, since the service runs
  // nothing from a folder whose parent others may write to (/tmp).
  TempDir();
#ifndef _WIN32
  // The same under `parent`, for a file system of another kind (/dev/shm).
  explicit TempDir(const std::string& parent);
#endif
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
  std::filesystem::path removed_;  // what the destructor removes: path_ or its parent
};

// A fixture with a TempDir for each test, seen as `dir_`.
class TempDirTest : public ::testing::Test {
 protected:
  // Writes `content` to `name` in the directory; returns its path.
  std::filesystem::path write_file(const std::string& name, std::string_view content);

  TempDir temp_dir_;
  const std::filesystem::path& dir_ = temp_dir_.path();
};

}  // namespace zelvora::test
