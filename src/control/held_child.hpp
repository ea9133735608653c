#pragma once
// The service host's way to the hub's held child across a restart of the
// service's process: it tells the hub where the child is kept, and hands
// back a child it has verified. The hub itself stays behind the control API.
//
// Thread safety: all run once, at start, before serving begins.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Takes back the child that the record `text`, kept at `where` (named in the
// line), names, without its log: its process is opened and must be the
// recorded one. nullopt when it is held now; otherwise the line for the
// service's log that says why the record is discarded and not acted on.
std::optional<std::string> take_back_recorded_child(std::string_view text, const std::string& where);

// The log lines of a record that is discarded: one that is not a record,
// and one whose process is not taken back (`why`: what did not match).
std::string discarded_record_line(const std::string& where, const std::string& why);
std::string refused_record_line(const ChildRecord& record, const std::string& where, const std::string& why);

}  // namespace zelvora::control
