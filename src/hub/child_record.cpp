// The child record's text form and the checks that a process is the one it
// names (rules in child_record.hpp).
// Thread safety: pure functions; the checks read only the system's view of
// the process.

#include "hub/child_record.hpp"

#include <array>
#include <charconv>

namespace zelvora {
namespace {

// The newline is part of the prefix, so a first line ending in "10" does not pass for format 1.
constexpr std::string_view FORMAT_LINE = "zelvora-child-record 1\n";

// The whole text must be one decimal number that fits the field's type. from_chars skips no spaces
// and takes no plus sign; "12x" fails because `end` stops before the x, and a value too large
// fails through `error`.
template <class Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

// The value of the line "key=value" at the start of `text`, which is then
// moved past that line. nullopt when the next line is not that key's.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
  // The middle test covers a text that ends right after the key, where there is no character left
  // to compare with '='.
  if (!text.starts_with(key) || text.substr(key.size()).empty() || text[key.size()] != '=') return std::nullopt;
  text.remove_prefix(key.size() + 1);
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = text.substr(0, end);
  text.remove_prefix(end + 1);
  return value;
}

}  // namespace

// The lines must keep the order of FIELDS in parse_child_record, which reads them strictly in
// sequence. The path is written without escaping.
std::string render_child_record(const ChildRecord& record) {
  std::string text(FORMAT_LINE);
  auto line = [&text](std::string_view key, const std::string& value) {
    text.append(key).append("=").append(value).append("\n");
  };
  line("pid", std::to_string(record.identity.pid));
  line("start_time", std::to_string(record.identity.start_time));
  line("executable_device", std::to_string(record.identity.executable.device));
  line("executable_file", std::to_string(record.identity.executable.file));
  line("started_at", std::to_string(record.started_at));
  line("arg_length", std::to_string(record.arg_length));
  text.append("path=").append(record.path);  // last: runs to the end of the text
  return text;
}

// Each take_line call consumes one line from the front of `text`, so a missing, swapped or
// additional line fails at the field expected there. For example, "start_time=5" in first place
// gives "no valid pid".
std::variant<ChildRecord, std::string> parse_child_record(std::string_view text) {
  if (!text.starts_with(FORMAT_LINE)) return std::string("not a child record");
  text.remove_prefix(FORMAT_LINE.size());
  ChildRecord record;
  struct Field {
    std::string_view key;
    bool (*parse)(std::string_view, ChildRecord&);
  };
  static constexpr std::array<Field, 6> FIELDS{{
      {"pid", [](std::string_view v, ChildRecord& r) { return parse_number(v, r.identity.pid); }},
      {"start_time", [](std::string_view v, ChildRecord& r) { return parse_number(v, r.identity.start_time); }},
      {"executable_device",
       [](std::string_view v, ChildRecord& r) { return parse_number(v, r.identity.executable.device); }},
      {"executable_file",
       [](std::string_view v, ChildRecord& r) { return parse_number(v, r.identity.executable.file); }},
      {"started_at", [](std::string_view v, ChildRecord& r) { return parse_number(v, r.started_at); }},
      {"arg_length", [](std::string_view v, ChildRecord& r) { return parse_number(v, r.arg_length); }},
  }};
  for (const Field& field : FIELDS) {
    const std::optional<std::string_view> value = take_line(text, field.key);
    if (!value || !field.parse(*value, record)) return "no valid " + std::string(field.key);
  }
  // Size 5 is "path=" with nothing after it. Everything past those five characters is the path, so
  // newlines in it survive the round trip.
  if (!text.starts_with("path=") || text.size() == 5 || text.find('\0') != std::string_view::npos) {
    return std::string("no valid path");
  }
  record.path = std::string(text.substr(5));
  // Zero parses as a number but names no child. record_launch in hub.cpp stores it when the new
  // process's id cannot be read, and such a record is refused here.
  if (record.identity.pid == 0) return std::string("no valid pid");
  return record;
}

// The system may give an ended process's id to a new one, so a matching id proves little; the
// start time and executable tell the two apart.
std::optional<std::string> mismatch_with(const ChildRecord& record, platform::NativeHandle process) {
  const std::optional<platform::ProcessIdentity> found = platform::identify_process(process);
  if (!found) return std::string("the process has ended or cannot be identified");
  if (found->pid != record.identity.pid) return std::string("its process id differs");
  if (found->start_time != record.identity.start_time) return std::string("its start time differs");
  if (found->executable != record.identity.executable) return std::string("its executable differs");
  return std::nullopt;
}

// The process is opened by its id first and compared afterwards through that same handle, so the
// identity checked is that of the process returned. Checking before opening would leave a gap in
// which the id could pass to another process. On a mismatch, `process` closes the handle as it
// goes out of scope.
std::variant<platform::UniqueHandle, std::string> open_recorded_child(const ChildRecord& record) {
  std::variant<platform::UniqueHandle, platform::OsError> opened = platform::open_process(record.identity.pid);
  if (auto* error = std::get_if<platform::OsError>(&opened)) {
    return "its process cannot be opened: " + platform::describe_os_error(*error);
  }
  platform::UniqueHandle process = std::get<platform::UniqueHandle>(std::move(opened));
  if (std::optional<std::string> mismatch = mismatch_with(record, process.get())) return std::move(*mismatch);
  return process;
}

}  // namespace zelvora
