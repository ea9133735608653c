// Reading the status object with Boost.JSON (its sources are compiled once,
// in json_library.cpp), strictly for the members zelvoractl relies on.

#include "ctl/service_status.hpp"

#include <boost/json.hpp>

namespace zelvora::ctl {
namespace {

namespace json = boost::json;

// A missing member and one of another type both give an empty string, so callers cannot tell
// either from a member that is really empty.
std::string string_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string{};
}

// Only integers count: 3.0 is held as a double and gives nullopt. An unsigned value above
// INT64_MAX gives nullopt as well, because it does not fit the result type.
std::optional<long long> number_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<long long>(value->get_uint64());
  }
  return std::nullopt;
}

// A member that is null (nothing) or an object with a "pid"; false when it is
// missing or neither.
bool read_record(const json::object& status, std::string_view key, const json::object*& record) {
  const json::value* value = status.if_contains(key);
  // Cleared before any return, so a null member leaves no record and still succeeds.
  record = nullptr;
  if (value == nullptr) return false;
  if (value->is_null()) return true;
  if (!value->is_object() || !number_member(value->get_object(), "pid")) return false;
  // The pointer leads into the parsed document and is valid only while that value lives.
  record = &value->get_object();
  return true;
}

}  // namespace

std::optional<ServiceStatus> parse_service_status(std::string_view body) {
  boost::system::error_code error;
  // With an error code passed in, malformed JSON is reported through it instead of by an
  // exception.
  const json::value parsed = json::parse(body, error);
  if (error || !parsed.is_object()) return std::nullopt;
  const json::object& object = parsed.get_object();
  const json::value* version = object.if_contains("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;

  const json::object* child = nullptr;
  const json::object* last_exit = nullptr;
  if (!read_record(object, "child", child) || !read_record(object, "last_exit", last_exit)) return std::nullopt;

  ServiceStatus status;
  status.version = std::string(version->get_string());
  status.digest = string_member(object, "digest");
  status.started_at = string_member(object, "started_at");
  if (const json::value* listening = object.if_contains("listening"); listening != nullptr && listening->is_array()) {
    for (const json::value& address : listening->get_array()) {
      // Entries that are not strings are skipped; they do not make the whole status invalid.
      if (address.is_string()) status.listening.emplace_back(address.get_string());
    }
  }
  if (child != nullptr) {
    // Dereferencing the pid is sound because read_record accepts an object only when its "pid"
    // reads as a number. The same holds for last_exit below.
    status.child =
        RunningChild{*number_member(*child, "pid"), string_member(*child, "path"), string_member(*child, "started_at")};
  }
  if (last_exit != nullptr) {
    EndedChild ended;
    ended.pid = *number_member(*last_exit, "pid");
    // A null, missing or non-integer member leaves this empty, as it does the signal.
    ended.exit_code = number_member(*last_exit, "exit_code");
    ended.signal = number_member(*last_exit, "signal");
    const json::value* stopped = last_exit->if_contains("stopped");
    // Anything but a literal true counts as not stopped.
    ended.stopped = stopped != nullptr && stopped->is_bool() && stopped->get_bool();
    ended.ended_at = string_member(*last_exit, "ended_at");
    status.last_exit = ended;
  }
  return status;
}

std::string describe_end(const EndedChild& ended) {
  // Checked first because a stopped child may also carry an exit code or a signal: stopped with
  // signal 15 reads "stopped", not "killed by signal 15".
  if (ended.stopped) return "stopped";
  if (ended.exit_code) return "exit code " + std::to_string(*ended.exit_code);
  if (ended.signal) return "killed by signal " + std::to_string(*ended.signal);
  return "ended";
}

}  // namespace zelvora::ctl
