// The service host's way to the held child (rules in held_child.hpp).
// Thread safety: see held_child.hpp.

#include "control/held_child.hpp"

#include <variant>

#include "hub/hub.hpp"

namespace zelvora::control {

// Forwards a held child to the one Hub::instance() and rebuilds a held child from its text record.
// A record passes three gates in order: it must parse, its process must open, and the hub must
// adopt it. The first gate to fail ends the attempt and supplies the reason in the returned log
// line.
void keep_held_child_with(std::shared_ptr<ChildKeeper> keeper) {
  Hub::instance().keep_children_with(std::move(keeper));
}

bool take_back_held_child(const ChildRecord& record, platform::UniqueHandle process,
                          platform::UniqueHandle stderr_read) {
  return Hub::instance().adopt(record, std::move(process), std::move(stderr_read));
}

std::optional<std::string> take_back_recorded_child(std::string_view text, const std::string& where) {
  std::variant<ChildRecord, std::string> parsed = parse_child_record(text);
  // Nothing was parsed, so there is no PID to report: this line can name only the place and the
  // reason.
  if (auto* why = std::get_if<std::string>(&parsed)) return discarded_record_line(where, *why);
  const ChildRecord& record = std::get<ChildRecord>(parsed);
  std::variant<platform::UniqueHandle, std::string> opened = open_recorded_child(record);
  if (auto* why = std::get_if<std::string>(&opened)) return refused_record_line(record, where, *why);
  // The opened handle is moved away here, but `record` is only referenced, so its PID is still
  // available for the refusal line. The empty second handle means there is no standard-error pipe
  // to read.
  if (!take_back_held_child(record, std::get<platform::UniqueHandle>(std::move(opened)), platform::UniqueHandle{})) {
    return refused_record_line(record, where, "a child is held already");
  }
  return std::nullopt;
}

std::string discarded_record_line(const std::string& where, const std::string& why) {
  return "The recorded child in " + where + " is discarded and not acted on: " + why;
}

std::string refused_record_line(const ChildRecord& record, const std::string& where, const std::string& why) {
  return "The recorded child (PID " + std::to_string(record.identity.pid) + ") in " + where +
         " is not taken back: " + why + "; the record is discarded and the process is not acted on";
}

}  // namespace zelvora::control
