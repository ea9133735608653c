#pragma once
// Where a program may be launched from: a file whose content and location
// only administrators and this process's own account can change. Anyone else
// who can write the file, or rename or replace it or a folder above it, or add
// a file beside it (a library the program loads from its own folder), could
// make the service run code that was never checked.
//
// Rule, judged on the real location (symbolic links, junctions and mounts
// resolved from the open handle, never from the text a caller gave):
// - Linux: the file, every folder above it and every entry of its own folder
//   are owned by uid 0 or by this process's effective uid, and have neither
//   the group- nor the other-write bit (a symbolic link beside the file is
//   judged by its owner alone: its mode means nothing). A folder two or more
//   levels above the file may have them when it is sticky (like /tmp): its
//   entries can then be renamed or replaced only by their owners, and the
//   entry below it must pass by itself. The folder that holds the program's
//   folder gets no such allowance: a RUNPATH of $ORIGIN/../lib would load
//   from a folder that anyone could create there.
// - Windows: the owner of the file and of every folder above it is
//   LocalSystem, Administrators, TrustedInstaller or this process's user, and
//   no ACE grants anyone else a right that changes, renames, replaces or
//   deletes it (write or append data, delete, delete-child, WRITE_DAC,
//   WRITE_OWNER, GENERIC_WRITE, GENERIC_ALL). A folder above the program's own
//   folder may let others add files and subfolders (C:\ does): they cannot
//   touch the existing entry below, which must pass by itself; but not the
//   folder that holds the program's folder. In the program's folder and the
//   one holding it, what entries inherit (object- and container-inherit
//   ACEs, inherit-only ones too) counts as granted, and every entry of the
//   program's folder must pass as the program does. An ACE of a type the rule
//   does not know fails it. Network (UNC) and device paths never pass.
// The program's own folder gets no such allowance on either system, since a
// file added there is found first by the loader ($ORIGIN, the DLL search).
// Not judged: libraries the program loads from elsewhere (the system's
// library path, a RUNPATH outside its folder) and the data files it reads.
//
// "Readable by everyone": every local user can read the file (Linux: the
// other-read bit on the file and other-search on every folder above;
// Windows: read granted to Everyone, Users or Authenticated Users).
//
// Thread safety: every function may be called from any thread at any time.

#include <optional>
#include <string>
#include <vector>

#include "platform/handle.hpp"

namespace zelvora::platform {

// Someone besides administrators and this process's account who can change a
// file or folder.
struct Changer {
  enum class Kind {
    user,      // Linux: the owner; `id` is the uid in decimal
    group,     // Linux: the owning group (group-write bit); `id` is the gid
    everyone,  // Linux: the other-write bit; `id` is empty
    account,   // Windows: an owner or ACE trustee; `id` is its SID ("S-1-5-32-545")
  };
  Kind kind = Kind::everyone;
  std::string id;

  friend bool operator==(const Changer&, const Changer&) = default;
};

struct LocationCheck {
  enum class Verdict {
    trusted,                // the rule holds for the file and every folder above it
    changeable_by_others,   // `untrusted_path` can be changed by `changers`
    not_a_local_file,       // a network or device path, or no place in a folder tree
                            // (pipe, memory file, deleted file)
    changed_while_checked,  // a folder or the file was renamed or replaced meanwhile
    folder_not_listable,    // Linux: the file's own folder cannot be listed by this
                            // process (`untrusted_path`), so its entries are unknown
  };
  // What `untrusted_path` is to the file.
  enum class Part {
    file,          // the file itself
    folder_above,  // a folder above it (its own folder included)
    beside_file,   // another entry of its own folder
  };
  Verdict verdict = Verdict::not_a_local_file;
  Part untrusted_part = Part::file;
  // The full real path of the file (UTF-8), as found from the handle; empty
  // when it has none.
  std::string file_path;
  // For changeable_by_others: the topmost file or folder that fails the rule
  // (folders top down, then the file, then the entries beside it by name).
  std::string untrusted_path;
  std::vector<Changer> changers;
  // Only meaningful when trusted.
  bool readable_by_everyone = false;

  bool trusted() const noexcept { return verdict == Verdict::trusted; }
};

// Judges the location of the open file `file`: on Linux any descriptor of it
// (O_PATH is enough); on Windows a handle opened with READ_CONTROL. Nothing is
// read from the file, and no account name is looked up (that can reach a
// directory service): see describe_changer.
// `service_account` is the account trusted beside the administrators (Linux:
// a uid in decimal; Windows: a SID): this process's own when not given. A
// client that judges a file for the service gives the service's account. A
// malformed account judges nothing (not_a_local_file).
LocationCheck check_location(NativeHandle file, const std::optional<std::string>& service_account = std::nullopt);

// "user alice (uid 1000)", "group staff (gid 50)", "everyone", or on Windows
// "BUILTIN\Users (S-1-5-32-545)"; the bare number or SID when no name is known.
std::string describe_changer(const Changer& changer);

// Each changer described, joined by ", " and a last " and ": "user alice
// (uid 1000) and everyone".
std::string describe_changers(const std::vector<Changer>& changers);

// Judges this process's own executable file by the same rule, with this
// process's account as the service account (Linux: the real file behind
// /proc/self/exe; Windows: the module file of the process). A service that launches only programs nobody else can
// change means nothing if others can change the service itself.
LocationCheck check_own_executable();

}  // namespace zelvora::platform
