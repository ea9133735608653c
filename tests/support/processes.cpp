// Process helpers over POSIX calls.

#include "support/processes.hpp"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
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
  // With descriptors 0, 1 and 2 open, the listing shows 4 entries and the result is 3.
  return count - 1;  // the directory's own descriptor
}

// Signal 0 delivers nothing and only checks the target; EPERM means that the process exists but
// belongs to another account.
bool process_exists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

long wait_for_pid_file(const std::string& path) {
  long pid = 0;
  wait_until([&] {
    const std::string text = read_file(path);
    // The newline marks a complete write: "12" could be the start of "1234\n", so it is not
    // accepted yet.
    if (text.empty() || text.back() != '\n') return false;
    pid = std::stol(text);
    return true;
  });
  return pid;
}

std::string without_log_records(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    // A last line without a newline is taken whole: for "cd" find returns npos, min gives 1, and
    // the end is 2. The loop condition keeps size() - 1 from wrapping.
    const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
    const std::string_view line = text.substr(0, end);
    const bool record = line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>';
    if (!record) kept += line;
    text.remove_prefix(end);
  }
  return kept;
}

}  // namespace zelvora::test
