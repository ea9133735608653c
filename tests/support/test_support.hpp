#pragma once
// Shared pieces of the hub tests: temporary directories, files, the helper
// child, and bounded waiting.
// Thread safety: TempDir and the helpers are used from the test thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace zelvora::test {

// The helper child built with the project (handed over by CTest).
std::string helper_child_path();

// A fresh directory under `parent` (by default /tmp, a file system with
// leases), removed with everything in it when the object dies. Its mode is
// 0755: every local user may look into it, as into the folders a service's
// program is installed in.
class TempDir {
 public:
  explicit TempDir(std::string_view parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void write_file(const std::string& path, std::string_view content, bool executable = false);
std::string read_file(const std::string& path);
void copy_file(const std::string& from, const std::string& to);
// Lower-case hex SHA-256 of the file's content.
std::string sha256_of_file(const std::string& path);

// Calls `condition` until it holds or `limit` passes (a hang guard, not a
// timing assertion). Returns whether it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Number of descriptors this process has open.
int open_descriptor_count();
// Whether a process with this id exists (a zombie counts).
bool process_exists(long pid);
// Reads the id a helper child wrote with --pid-file, waiting for it.
long wait_for_pid_file(const std::string& path);

}  // namespace zelvora::test
