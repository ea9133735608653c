// Opening a file for the launch check (Linux).
//
// The file is looked at before it is opened: an O_PATH descriptor first, on
// which its type, file system and location (trusted_location.hpp) are
// judged; only a regular file on an ordinary file system in a trusted
// location is then opened for reading, through that descriptor.
// This needs /proc, as every service under systemd has.
//
// The descriptor returned is the one that is hashed and later executed, so a
// rename, replacement or deletion of the path after the check changes
// nothing. Writers are kept off by a read lease: taking it fails while any
// process holds the file open for writing (the file is then refused), and
// once held it makes a later opener for writing wait until the descriptor is
// closed, right after the launch. Where the kernel grants no lease (another
// owner and no CAP_LEASE, or a file system without leases), the file is
// copied into a sealed memory file instead and the copy is hashed and
// executed: what runs is still exactly what was hashed. Such a copy lives in
// memory, so it is only made of files up to MAX_SEALED_COPY_BYTES; larger
// ones are refused.
//
// Thread safety: every function may be called from any thread at any time.

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/file.hpp"
#include "platform/linux/descriptors.hpp"
#include "platform/linux/sealed_copy.hpp"
#include "platform/trusted_location.hpp"

namespace zelvora::platform {
namespace {

// A writer opening a leased file makes the kernel send the lease holder
// SIGIO, whose default action ends the process. Nothing here needs the
// signal: the writer simply waits until the checked file is closed. So the
// signal is ignored, once, unless someone already installed a handler.
void ignore_lease_break_signal() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGIO, &ignore, nullptr);
  });
}

// Files that the kernel makes up as they are read (/proc, /sys and their
// kind) pass for regular files, but some never end (/proc/kcore) or block
// (trace_pipe). No program is launched from them; they are refused unread.
bool on_kernel_file_system(int fd) {
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return true;
  switch (static_cast<unsigned long>(system.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC: return true;
    default: return false;
  }
}

// `path` joined to the current directory unless it is absolute; the text is
// kept as given (no symbolic links resolved, no "." or ".." folded).
std::optional<std::string> make_full(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.front() == '/') return std::string(path);
  std::string directory(256, '\0');
  while (::getcwd(directory.data(), directory.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    directory.resize(directory.size() * 2);
  }
  directory.resize(directory.find('\0'));
  if (directory.empty() || directory.front() != '/') return std::nullopt;  // "(unreachable)"
  if (directory.back() != '/') directory += '/';
  directory += path;
  return directory;
}

// Opens the file behind the O_PATH descriptor `location` for reading, through
// the descriptor itself (/proc/self/fd/N reopens the very file, whatever
// happened to its path since), and makes sure it is that file.
UniqueHandle reopen_for_reading(const UniqueHandle& location) {
  const std::string self = "/proc/self/fd/" + std::to_string(location.get());
  // O_NONBLOCK: a file whose lease someone else holds is refused, not waited for.
  UniqueHandle file =
      posix::above_standard_streams(UniqueHandle{::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)});
  if (!file) return file;
  const std::optional<FileIdentity> opened = identify_file(file.get());
  if (!opened || opened != identify_file(location.get())) return UniqueHandle{};
  return file;
}

}  // namespace

std::optional<CheckedFile> open_checked_file(std::string_view path) {
  std::optional<std::string> full_path = make_full(path);
  if (!full_path) return std::nullopt;
  ignore_lease_break_signal();

  // Look before opening: an O_PATH descriptor opens nothing (no FIFO is
  // joined, no device driver runs) and reads nothing. Links are followed;
  // what is judged is the file they lead to.
  const UniqueHandle location =
      posix::above_standard_streams(UniqueHandle{::open(full_path->c_str(), O_PATH | O_CLOEXEC)});
  if (!location) return std::nullopt;
  struct stat status {};
  if (::fstat(static_cast<int>(location.get()), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (on_kernel_file_system(static_cast<int>(location.get()))) return std::nullopt;
  // Only a file where nobody but root and this service can change it or what
  // it loads is read at all, and only such a file is ever leased.
  const LocationCheck where = check_location(location.get());
  if (!where.trusted()) return std::nullopt;

  UniqueHandle file = reopen_for_reading(location);
  if (!file) return std::nullopt;
  const int fd = static_cast<int>(file.get());
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    // EAGAIN: the file is open for writing somewhere; it is refused.
    if (errno == EAGAIN) return std::nullopt;
    file = posix::make_sealed_copy(file.get());
    if (!file) return std::nullopt;
    std::optional<FileIdentity> copy = identify_file(file.get());
    if (!copy) return std::nullopt;
    return CheckedFile{std::move(file), std::move(*full_path), {}, copy, where.readable_by_everyone};
  }
  return CheckedFile{std::move(file), std::move(*full_path), {}, std::nullopt, where.readable_by_everyone};
}

}  // namespace zelvora::platform
