#pragma once
// The record of a held child that outlives this service's process: what a
// restarted service needs to take the child back (its identity) and to show
// it (path, argument length, start). Kept by the service host beside the
// child's handles (systemd's descriptor store, the runtime directory, the
// registry key) as a short text.
//
// Thread safety: values and pure functions only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/handle.hpp"
#include "platform/process_identity.hpp"

namespace zelvora {

struct ChildRecord {
  platform::ProcessIdentity identity;
  std::string path;              // the checked real path it was launched from
  std::uint64_t arg_length = 0;  // bytes of its argument
  std::int64_t started_at = 0;   // seconds since 1970-01-01T00:00:00Z

  friend bool operator==(const ChildRecord&, const ChildRecord&) = default;
};

// The record as text: a first line naming the format, then one "key=value"
// line per field, the path last (it may hold any byte but NUL).
std::string render_child_record(const ChildRecord& record);

// The record, or why the text is not one (a short phrase).
std::variant<ChildRecord, std::string> parse_child_record(std::string_view text);

// Whether `process` is the process `record` describes: the same id, start
// time and executable, and still running. nullopt when it is; otherwise why
// not, as a short phrase for the service's log.
std::optional<std::string> mismatch_with(const ChildRecord& record, platform::NativeHandle process);

// Opens the process `record` names and checks it is that very process. The
// handle, or why the record is not acted on.
std::variant<platform::UniqueHandle, std::string> open_recorded_child(const ChildRecord& record);

}  // namespace zelvora
