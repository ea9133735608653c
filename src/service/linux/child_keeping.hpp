#pragma once
// The held child across a restart of the service's process (Linux).
//
// With systemd's descriptor store (the unit sets FileDescriptorStoreMax=, and
// FDSTORE in the environment says how many it keeps) the service stores the
// child's pidfd ("child-pidfd"), the read end of its standard-error pipe
// ("child-stderr") and a sealed memory file with its record ("child-record");
// a restarted service gets them back through LISTEN_FDS and reads the log on.
// In every case the record is also written to the runtime directory
// ($RUNTIME_DIRECTORY, kept by RuntimeDirectoryPreserve=restart), from which a
// service started after the store was let go (stop then start, the
// development runner) takes the child back without its log.
//
// A child is taken back only when its process is the one recorded: the same
// id, start time and executable. Any other record is discarded with a line on
// standard error and never acted on.
//
// Thread safety: the keeper is called by the hub under its child lock;
// take_back_child runs once, at start, before serving.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "control/held_child.hpp"
#include "service/linux/notify_socket.hpp"
#include "service/linux/passed_descriptors.hpp"

namespace zelvora::service {

// The descriptor names in systemd's store.
inline constexpr std::string_view CHILD_PIDFD_NAME = "child-pidfd";
inline constexpr std::string_view CHILD_STDERR_NAME = "child-stderr";
inline constexpr std::string_view CHILD_RECORD_NAME = "child-record";
// The record's file in the runtime directory.
inline constexpr std::string_view CHILD_RECORD_FILE = "child-record";

// Where this process keeps its child: `store` when systemd keeps descriptors
// for it, `runtime_directory` when it has one (either may be absent).
struct ChildKeeping {
  std::optional<NotifyAddress> store;
  std::optional<std::filesystem::path> runtime_directory;
};

// Where the environment says to keep the child: the store when FDSTORE is a
// positive number and `notify` is known; the first directory of
// RUNTIME_DIRECTORY when it names an absolute path.
ChildKeeping child_keeping_from_environment(const std::optional<NotifyAddress>& notify);

std::shared_ptr<ChildKeeper> make_child_keeper(const ChildKeeping& keeping);

// Takes back the child the previous process of this service held: from the
// passed descriptors named above (which it takes out of `passed`), else from
// the runtime directory's record. Discards every record it cannot verify.
// The child taken back is handed to the service's hub (held_child.hpp).
void take_back_child(std::vector<PassedDescriptor>& passed, const ChildKeeping& keeping);

}  // namespace zelvora::service
