#pragma once
// What tells one process from every other, now and after a restart of this
// service: its id, its start time and the file it runs. A process id alone is
// reused once the process has ended; the three together are not.
//
// Thread safety: every function may be called from any thread at any time.

#include <cstdint>
#include <optional>
#include <variant>

#include "platform/file.hpp"
#include "platform/handle.hpp"

namespace zelvora::platform {

struct ProcessIdentity {
  std::uint64_t pid = 0;
  // Linux: clock ticks since boot (/proc/<pid>/stat, field 22); Windows: the
  // creation time as a FILETIME count.
  std::uint64_t start_time = 0;
  // The file the process runs (Linux: /proc/<pid>/exe; Windows: its image's
  // volume serial number and file index).
  FileIdentity executable;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The identity of the live process behind `process` (a pidfd or a process
// HANDLE). nullopt when the process has ended or anything cannot be read:
// such a process cannot be told from a stranger.
std::optional<ProcessIdentity> identify_process(NativeHandle process);

// The id of the process behind `process`, also once it has ended (until it
// is reaped, on Linux); nullopt when the system cannot tell.
std::optional<std::uint64_t> process_id(NativeHandle process);

// A handle on the process `pid` good for identify_process, for
// terminate_and_wait and for watching its end (pidfd_open; OpenProcess with
// the rights for that). The error when there is no such process or it may
// not be opened.
std::variant<UniqueHandle, OsError> open_process(std::uint64_t pid);

}  // namespace zelvora::platform
