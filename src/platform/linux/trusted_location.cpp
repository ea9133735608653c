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
// judged chain is where the file lies, and stays so.
//
// POSIX ACLs need no reading of their own: with an ACL the group bits are its
// mask, so a named user or group with write access shows as group write.
//
// Thread safety: stateless; callable from any thread.

#include "platform/trusted_location.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::platform {
namespace {

enum class EntryRole { folder_above, own_folder, file };

// Who besides root and `service_uid` can change an entry with this status.
std::vector<Changer> changers_of(const struct stat& status, EntryRole role, uid_t service_uid) {
  std::vector<Changer> changers;
  if (status.st_uid != 0 && status.st_uid != service_uid)
    changers.push_back({Changer::Kind::user, std::to_string(status.st_uid)});
  // In a sticky folder others may add entries but not rename or replace
  // those of other owners; the entry below is judged by itself.
  const bool sticky_allowance = role == EntryRole::folder_above && (status.st_mode & S_ISVTX) != 0;
  if (sticky_allowance) return changers;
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

}  // namespace

LocationCheck check_location(NativeHandle file, const std::optional<std::string>& service_account) {
  LocationCheck check;
  uid_t service_uid = ::geteuid();
  if (service_account) {
    char* end = nullptr;
    const unsigned long long uid = std::strtoull(service_account->c_str(), &end, 10);
    if (service_account->empty() || *end != '\0' || uid > std::numeric_limits<uid_t>::max()) return check;
    service_uid = static_cast<uid_t>(uid);
  }
  const int fd = static_cast<int>(file);
  struct stat file_status {};
  if (::fstat(fd, &file_status) != 0 || file_status.st_nlink == 0) return check;
  std::optional<std::string> path = real_path_of(fd);
  // Pipes, sockets and anonymous files read as "pipe:[N]" and the like.
  if (!path || path->empty() || path->front() != '/') return check;
  check.file_path = *path;
  const std::vector<std::string_view> components = components_of(*path);
  if (components.empty()) return check;

  auto fail = [&check](std::string where, std::vector<Changer> changers) {
    check.verdict = LocationCheck::Verdict::changeable_by_others;
    check.untrusted_path = std::move(where);
    check.changers = std::move(changers);
    return check;
  };
  auto changed = [&check] {
    check.verdict = LocationCheck::Verdict::changed_while_checked;
    return check;
  };

  UniqueHandle folder{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  std::string folder_path = "/";
  bool searchable_by_everyone = true;
  for (std::size_t index = 0;; ++index) {
    struct stat status {};
    if (!folder || ::fstat(static_cast<int>(folder.get()), &status) != 0) return changed();
    const bool own_folder = index + 1 == components.size();
    const EntryRole role = own_folder ? EntryRole::own_folder : EntryRole::folder_above;
    if (std::vector<Changer> changers = changers_of(status, role, service_uid); !changers.empty()) {
      return fail(folder_path, std::move(changers));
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
  if (std::vector<Changer> changers = changers_of(file_status, EntryRole::file, service_uid); !changers.empty()) {
    return fail(*path, std::move(changers));
  }
  check.verdict = LocationCheck::Verdict::trusted;
  check.readable_by_everyone = searchable_by_everyone && (file_status.st_mode & S_IROTH) != 0;
  return check;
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
