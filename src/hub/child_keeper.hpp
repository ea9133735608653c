#pragma once
// Where the service keeps its held child for a restart of its own process:
// the hub tells it when a child is held and when it no longer is. The service
// host supplies it (systemd's descriptor store and the runtime directory on
// Linux, a registry key on Windows); the hub knows none of them.
//
// Thread safety: the hub calls it under the child lock only, so calls never
// overlap; it must not call back into the hub.

#include "hub/child_record.hpp"
#include "platform/handle.hpp"

namespace zelvora {

class ChildKeeper {
 public:
  virtual ~ChildKeeper() = default;
  // The hub now holds the child `record` describes. `process` identifies it;
  // `stderr_read`, when valid, is the read end of its standard-error pipe.
  // Both stay the hub's: the keeper duplicates what it keeps. Failures are
  // the keeper's to report; the child is held all the same.
  virtual void keep(const ChildRecord& record, platform::NativeHandle process, platform::NativeHandle stderr_read) = 0;
  // The held child has ended, been stopped or been replaced: what keep()
  // stored goes.
  virtual void forget() = 0;
};

}  // namespace zelvora
