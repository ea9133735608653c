// Process helpers over POSIX calls.

#include "support/processes.hpp"

#include <dirent.h>
#include <signal.h>

#include <cerrno>

#include "support/files.hpp"
#include "support/wait.hpp"

namespace zelvora::test {

std::string helper_child_path() { return ZELVORA_HELPER_CHILD; }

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

bool process_exists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

long wait_for_pid_file(const std::string& path) {
  long pid = 0;
  wait_until([&] {
    const std::string text = read_file(path);
    if (text.empty() || text.back() != '\n') return false;
    pid = std::stol(text);
    return true;
  });
  return pid;
}

}  // namespace zelvora::test
