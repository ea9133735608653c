// The trusted-location rule on Linux: owners and mode bits of the file and of
// every folder above its real location.
//
// Race safety: the real path comes from the kernel (/proc/self/fd/N names
// the file the descriptor refers to, links and mounts resolved). The folders
// are then opened one below the other from "/", each relative to its parent's
// descriptor and without following a symbolic link, and each is judged as it
// is opened; the walk stops at the first failure. So a folder is only reached
// through folders that nobody outside the trusted owners can change, and none
// of them can be swapped behind the walk. At the end the file's name in the
// last folder must still lead to the very inode of the descriptor: then the
// judged chain is where the file lies, and stays so. The entries beside the
// file are judged last, through that same folder descriptor; only the
// trusted owners can add or replace one once the folder has passed.
//
// POSIX ACLs need no reading of their own: with an ACL the group bits are its
// mask, so a named user or group with write access shows as group write.
//
// Thread safety: stateless; callable from any thread.

#include "platform/trusted_location.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/location_walk.hpp"

namespace zelvora::platform {
namespace {

// How an entry is judged: a folder high above the file may be sticky; the
// folder above the file's own, its own folder, the file and the entries beside
// it may not.
enum class EntryRole { folder_high_above, strict };

// Who besides root and `service_uid` can change an entry with this status.
std::vector<Changer> changers_of(const struct stat& status, EntryRole role, uid_t service_uid) {
  std::vector<Changer> changers;
  if (status.st_uid != 0 && status.st_uid != service_uid)
    changers.push_back({Changer::Kind::user, std::to_string(status.st_uid)});
  // In a sticky folder others may add entries but not rename or replace
  // those of other owners; the entry below is judged by itself.
  const bool sticky_allowance = role == EntryRole::folder_high_above && (status.st_mode & S_ISVTX) != 0;
  // A symbolic link's own mode is always 0777 and grants nothing: no one can
  // change a link, only replace it in its folder.
  if (sticky_allowance || S_ISLNK(status.st_mode)) return changers;
  // Everyone includes the group.
  if ((status.st_mode & S_IWOTH) != 0) {
    changers.push_back({Changer::Kind::everyone, {}});
  } else if ((status.st_mode & S_IWGRP) != 0) {
    changers.push_back({Changer::Kind::group, std::to_string(status.st_gid)});
  }
  return changers;
}

std::optional<std::string> real_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t begin = 0;
  while (begin < path.size()) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    if (end > begin) components.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return components;
}

UniqueHandle open_folder(int parent, const char* name) {
  return UniqueHandle{::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

// The names in the folder behind `folder` (an O_PATH descriptor), sorted, "."
// and ".." left out; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> names_in(int folder) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::nullopt;
  DIR* directory = ::fdopendir(listing);
  if (directory == nullptr) {
    ::close(listing);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const bool complete = errno == 0;
  ::closedir(directory);
  if (!complete) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<uid_t> parse_account(const std::optional<std::string>& service_account) {
  if (!service_account) return ::geteuid();
  char* end = nullptr;
  const unsigned long long uid = std::strtoull(service_account->c_str(), &end, 10);
  if (service_account->empty() || *end != '\0' || uid > std::numeric_limits<uid_t>::max()) return std::nullopt;
  return static_cast<uid_t>(uid);
}

}  // namespace

namespace posix {

WalkedLocation walk_location(int fd, uid_t service_uid) {
  WalkedLocation walked;
  LocationCheck& check = walked.check;

  struct stat file_status {};
  if (::fstat(fd, &file_status) != 0 || file_status.st_nlink == 0) return walked;
  std::optional<std::string> path = real_path_of(fd);
  // Pipes, sockets and anonymous files read as "pipe:[N]" and the like.
  if (!path || path->empty() || path->front() != '/') return walked;
  check.file_path = *path;
  const std::vector<std::string_view> components = components_of(*path);
  if (components.empty()) return walked;

  auto fail = [&walked](std::string where, LocationCheck::Part part, std::vector<Changer> changers) {
    walked.check.verdict = LocationCheck::Verdict::changeable_by_others;
    walked.check.untrusted_path = std::move(where);
    walked.check.untrusted_part = part;
    walked.check.changers = std::move(changers);
    return std::move(walked);
  };
  auto changed = [&walked] {
    walked.check.verdict = LocationCheck::Verdict::changed_while_checked;
    return std::move(walked);
  };

  UniqueHandle folder{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  std::string folder_path = "/";
  bool searchable_by_everyone = true;
  for (std::size_t index = 0;; ++index) {
    struct stat status {};
    if (!folder || ::fstat(static_cast<int>(folder.get()), &status) != 0) return changed();
    const bool own_folder = index + 1 == components.size();
    const EntryRole role = index + 2 >= components.size() ? EntryRole::strict : EntryRole::folder_high_above;
    if (std::vector<Changer> changers = changers_of(status, role, service_uid); !changers.empty()) {
      return fail(folder_path, LocationCheck::Part::folder_above, std::move(changers));
    }
    searchable_by_everyone = searchable_by_everyone && (status.st_mode & S_IXOTH) != 0;
    if (own_folder) break;

    const std::string name(components[index]);
    folder = open_folder(static_cast<int>(folder.get()), name.c_str());
    if (folder_path.back() != '/') folder_path += '/';
    folder_path += name;
  }

  // The name must still lead to the inode behind `file`.
  const std::string name(components.back());
  struct stat named {};
  if (::fstatat(static_cast<int>(folder.get()), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != file_status.st_dev || named.st_ino != file_status.st_ino) {
    return changed();
  }
  if (std::vector<Changer> changers = changers_of(file_status, EntryRole::strict, service_uid); !changers.empty()) {
    return fail(*path, LocationCheck::Part::file, std::move(changers));
  }

  // Everything beside the file passes the file's own test: the loader finds
  // a library put there first ($ORIGIN), and a replaced one the same way.
  const int own = static_cast<int>(folder.get());
  const std::optional<std::vector<std::string>> entries = names_in(own);
  if (!entries) {
    check.verdict = LocationCheck::Verdict::folder_not_listable;
    check.untrusted_path = folder_path;
    check.untrusted_part = LocationCheck::Part::folder_above;
    return walked;
  }
  const std::string prefix = folder_path.back() == '/' ? folder_path : folder_path + '/';
  for (const std::string& entry : *entries) {
    if (entry == name) continue;
    struct stat status {};
    if (::fstatat(own, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: nothing left to load
      return changed();
    }
    if (std::vector<Changer> changers = changers_of(status, EntryRole::strict, service_uid); !changers.empty()) {
      return fail(prefix + entry, LocationCheck::Part::beside_file, std::move(changers));
    }
  }
  check.verdict = LocationCheck::Verdict::trusted;
  check.readable_by_everyone = searchable_by_everyone && (file_status.st_mode & S_IROTH) != 0;
  walked.own_folder = std::move(folder);
  walked.name = name;
  return walked;
}

}  // namespace posix

LocationCheck check_location(NativeHandle file, const std::optional<std::string>& service_account) {
  const std::optional<uid_t> service_uid = parse_account(service_account);
  if (!service_uid) return LocationCheck{};
  return posix::walk_location(static_cast<int>(file), *service_uid).check;
}

LocationCheck check_own_executable() {
  // The kernel's own link to the running executable: it resolves to the
  // file this process was started from, whatever became of its name.
  const UniqueHandle self{::open("/proc/self/exe", O_PATH | O_CLOEXEC)};
  if (!self) return LocationCheck{};
  return check_location(self.get());
}

std::string describe_changer(const Changer& changer) {
  std::vector<char> buffer(16384);
  switch (changer.kind) {
    case Changer::Kind::user: {
      struct passwd entry {};
      struct passwd* found = nullptr;
      const uid_t uid = static_cast<uid_t>(std::stoul(changer.id));
      if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return "user " + std::string(found->pw_name) + " (uid " + changer.id + ")";
      }
      return "uid " + changer.id;
    }
    case Changer::Kind::group: {
      struct group entry {};
      struct group* found = nullptr;
      const gid_t gid = static_cast<gid_t>(std::stoul(changer.id));
      if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return "group " + std::string(found->gr_name) + " (gid " + changer.id + ")";
      }
      return "gid " + changer.id;
    }
    case Changer::Kind::everyone: return "everyone";
    case Changer::Kind::account: return changer.id;
  }
  return changer.id;
}

}  // namespace zelvora::platform
