#pragma once
// The service host's way to the hub's held child across a restart of the
// service's process: it tells the hub where the child is kept, and hands
// back a child it has verified. The hub itself stays behind the control API.
//
// Thread safety: both run once, at start, before serving begins.

#include <memory>

#include "hub/child_keeper.hpp"
#include "hub/child_record.hpp"
#include "platform/handle.hpp"

namespace zelvora::control {

// From now on the service's hub tells `keeper` of every child it holds and
// lets go.
void keep_held_child_with(std::shared_ptr<ChildKeeper> keeper);

// Holds a child the previous process of this service launched: `process` is
// verified to be the one `record` names; `stderr_read`, when valid, is its
// standard-error pipe, whose lines go on into the log. False when a child is
// held already.
bool take_back_held_child(const ChildRecord& record, platform::UniqueHandle process,
                          platform::UniqueHandle stderr_read);

}  // namespace zelvora::control
