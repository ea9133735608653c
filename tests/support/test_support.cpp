// Test helpers over POSIX calls.
// Thread safety: as in test_support.hpp.

#include "support/test_support.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "hub/launch_check.hpp"

namespace zelvora::test {

std::string helper_child_path() { return ZELVORA_HELPER_CHILD; }

TempDir::TempDir(std::string_view parent) {
  // mkdtemp overwrites the X characters in place, so the string must be writable and afterwards
  // holds the real name.
  std::string pattern = std::string(parent) + "/zelvora-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // mkdtemp creates the directory with mode 0700, which would keep other users out.
  if (::chmod(path_.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, std::string_view content, bool executable) {
  {
    // The inner block closes the stream before the mode is set and the caller goes on; a program
    // still open for writing cannot be executed (ETXTBSY).
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened gives an empty string, which wait_for_pid_file takes as "not
  // written yet".
  content << in.rdbuf();
  return content.str();
}

void copy_file(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

std::string sha256_of_file(const std::string& path) {
  std::optional<platform::CheckedFile> file = platform::open_checked_file(path);
  if (!file) throw std::runtime_error("cannot open " + path);
  return file_digest(file->file.get());
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is tested before the clock, so even a zero limit tries it once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int open_descriptor_count() {
  int count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count - 1;  // the directory's own descriptor
}

// Signal 0 delivers nothing and only checks the target; EPERM means the process exists but belongs
// to someone else.
bool process_exists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

long wait_for_pid_file(const std::string& path) {
  long pid = 0;
  wait_until([&] {
    const std::string text = read_file(path);
    // The line feed marks a finished write: without this check, "12" read from a half-written
    // "1234\n" would pass for the id.
    if (text.empty() || text.back() != '\n') return false;
    pid = std::stol(text);
    return true;
  });
  // Still 0 when the wait timed out.
  return pid;
}

}  // namespace zelvora::test
