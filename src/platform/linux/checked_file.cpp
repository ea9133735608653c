// Opening a file for the launch check (Linux).
//
// The file is looked at before it is opened: an O_PATH descriptor first, on
// which its type, file system and location (trusted_location.hpp) are
// judged. `path` is resolved without passing through a magic link
// (/proc/<pid>/root, /proc/<pid>/cwd, /proc/<pid>/fd/<n> and links to them):
// those lead into another process's mount namespace, where a caller decides
// what is mounted. Only a regular file on an ordinary file system in a
// trusted location is then opened for reading, by its name in the folder
// descriptor that the location walk opened from this process's own "/"
// through judged folders, and it must be the file that was looked at.
// This needs /proc, as every service under systemd has.
//
// The descriptor returned is the one that is hashed and later executed, so a
// rename, replacement or deletion of the path after the check changes
// nothing. Writers are kept off by a read lease: taking it fails while any
// process holds the file open for writing (the file is then refused). Once a
// writer opens the file the lease reads as broken: the hash stops at its next
// read and the file is let go and refused (writer_waiting), so the writer
// waits for one read, not for the whole hash. Where the kernel grants no lease
// (another owner and no CAP_LEASE, or a file system without leases), the file
// is copied into a sealed memory file instead and the copy is hashed and
// executed: what runs is still exactly what was hashed. Such copies live in
// memory, so all that are held at once share SEALED_COPY_BUDGET_BYTES; a file
// that does not fit in what is left is refused.
//
// Thread safety: every function may be called from any thread at any time.

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/file.hpp"
#include "platform/linux/descriptors.hpp"
#include "platform/linux/location_walk.hpp"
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

// The number of the mount that `fd` lies on (the "mnt_id:" of its fdinfo).
std::optional<std::string> mount_id_of(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("mnt_id:")) {
      std::istringstream value(line.substr(7));
      std::string id;
      if (value >> id) return id;
    }
  }
  return std::nullopt;
}

// Whether `fd` lies on a mount of this process's own mount namespace: its
// mount is listed in /proc/self/mountinfo (first field). A path through
// another process's root lands on a mount of that process's namespace,
// which is never listed here.
bool on_own_mount(int fd) {
  const std::optional<std::string> id = mount_id_of(fd);
  if (!id) return false;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    if (line.starts_with(*id + ' ')) return true;
  }
  return false;
}

// An O_PATH descriptor of `full_path`, resolved in this process's own mount
// namespace: no magic link is passed (openat2 RESOLVE_NO_MAGICLINKS); where
// the kernel has no openat2, the file opened must lie on a mount of this
// process's own namespace.
UniqueHandle look_at(const std::string& full_path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, AT_FDCWD, full_path.c_str(), &how, sizeof how);
  if (opened >= 0) return posix::above_standard_streams(UniqueHandle{opened});
  if (errno != ENOSYS) return UniqueHandle{};
  UniqueHandle location = posix::above_standard_streams(UniqueHandle{::open(full_path.c_str(), O_PATH | O_CLOEXEC)});
  if (!location || !on_own_mount(static_cast<int>(location.get()))) return UniqueHandle{};
  return location;
}

// Opens `name` in the walked folder `folder` for reading, without following
// a link, and makes sure it is the file that was looked at (`location`).
UniqueHandle open_in_folder(const UniqueHandle& folder, const std::string& name, const UniqueHandle& location) {
  // O_NONBLOCK: a file whose lease someone else holds is refused, not waited for.
  UniqueHandle file = posix::above_standard_streams(UniqueHandle{::openat(
      static_cast<int>(folder.get()), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)});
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
  // joined, no device driver runs) and reads nothing. Ordinary links are
  // followed; what is judged is the file they lead to.
  const UniqueHandle location = look_at(*full_path);
  if (!location) return std::nullopt;
  struct stat status {};
  if (::fstat(static_cast<int>(location.get()), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (on_kernel_file_system(static_cast<int>(location.get()))) return std::nullopt;
  // Only a file where nobody but root and this service can change it or what
  // lies beside it is read at all, and only such a file is ever leased.
  posix::WalkedLocation where = posix::walk_location(static_cast<int>(location.get()), ::geteuid());
  if (!where.check.trusted()) return std::nullopt;

  UniqueHandle file = open_in_folder(where.own_folder, where.name, location);
  if (!file) return std::nullopt;
  CheckedFile checked{{}, std::move(where.check.file_path), {}, std::nullopt, where.check.readable_by_everyone};
  const int fd = static_cast<int>(file.get());
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    // EAGAIN: the file is open for writing somewhere; it is refused.
    if (errno == EAGAIN) return std::nullopt;
    posix::SealedCopy copy = posix::make_sealed_copy(file.get());
    if (!copy.file) return std::nullopt;
    checked.sealed_copy = identify_file(copy.file.get());
    if (!checked.sealed_copy) return std::nullopt;
    checked.file = std::move(copy.file);
    checked.memory_share = std::move(copy.share);
    return checked;
  }
  checked.file = std::move(file);
  return checked;
}

bool writer_waiting(const CheckedFile& file) noexcept {
  // A sealed copy has no writers to wait for.
  if (file.sealed_copy) return false;
  return ::fcntl(static_cast<int>(file.file.get()), F_GETLEASE) != F_RDLCK;
}

}  // namespace zelvora::platform
