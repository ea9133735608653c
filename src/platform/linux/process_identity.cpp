// A process's identity from /proc: its id from the pidfd's fdinfo, its start
// time from /proc/<pid>/stat and the file behind /proc/<pid>/exe. The pidfd
// is asked last whether its process still lives, so that nothing read about
// a process id that was reused meanwhile is taken for it.
// Thread safety: stateless; callable from any thread.

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/process_identity.hpp"

namespace zelvora::platform {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The "Pid:" line of the pidfd's fdinfo: -1 (not a number here) once the
// process has gone or lives in another pid namespace.
std::optional<std::uint64_t> pid_of(int pidfd) {
  const auto info = read_small_file("/proc/self/fdinfo/" + std::to_string(pidfd));
  if (!info) return std::nullopt;
  constexpr std::string_view KEY = "\nPid:\t";
  const auto at = ("\n" + *info).find(KEY);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(*info).substr(at + KEY.size() - 1);
  return parse_number(rest.substr(0, rest.find('\n')));
}

// Field 22 of /proc/<pid>/stat, counted after the command name, which may
// itself hold spaces and parentheses: the fields start after its last ')'.
std::optional<std::uint64_t> start_time_of(std::uint64_t pid) {
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(name_end + 1));
  std::string field;
  constexpr int START_TIME_FIELD = 22;
  for (int number = 3; number <= START_TIME_FIELD; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  return parse_number(field);
}

std::optional<FileIdentity> executable_of(std::uint64_t pid) {
  struct stat status {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

std::optional<ProcessIdentity> identify_process(NativeHandle process) {
  const int pidfd = static_cast<int>(process);
  const std::optional<std::uint64_t> pid = pid_of(pidfd);
  if (!pid || *pid == 0) return std::nullopt;
  const std::optional<std::uint64_t> start_time = start_time_of(*pid);
  const std::optional<FileIdentity> executable = executable_of(*pid);  // fails for a zombie
  if (!start_time || !executable) return std::nullopt;
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0U) != 0) return std::nullopt;
  return ProcessIdentity{*pid, *start_time, *executable};
}

std::optional<std::uint64_t> process_id(NativeHandle process) { return pid_of(static_cast<int>(process)); }

std::variant<UniqueHandle, OsError> open_process(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return OsError{ESRCH};
  const long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);  // close-on-exec by default
  if (pidfd < 0) return OsError{static_cast<std::uint32_t>(errno)};
  return UniqueHandle{pidfd};
}

}  // namespace zelvora::platform
