// The status object's JSON (shape in status_reply.hpp).
// Thread safety: pure functions.

#include "control/status_reply.hpp"

#include <chrono>
#include <cstdio>

#include "text/json_string.hpp"

namespace zelvora::control {
namespace {

// A missing value becomes the bare word null, so the field stays in the object whether or not
// there is a number.
template <class Number>
std::string number_or_null(const std::optional<Number>& value) {
  return value ? std::to_string(*value) : std::string("null");
}

// log_captured is written inside the child object, so it does not appear when there is no child.
// The argument itself is left out; only its length is told.
void append_child(std::string& out, const std::optional<ChildRecord>& child, bool log_captured) {
  if (!child) {
    out += "null";
    return;
  }
  out += "{\"pid\":" + std::to_string(child->identity.pid) + ",\"path\":";
  // The quotes around the path have to come from append_json_string(), as the pieces written
  // before and after it hold none.
  text::append_json_string(out, child->path);
  out += ",\"arg_length\":" + std::to_string(child->arg_length);
  out += ",\"started_at\":\"" + utc_timestamp(child->started_at) + "\"";
  out += std::string(",\"log_captured\":") + (log_captured ? "true" : "false") + "}";
}

void append_last_exit(std::string& out, const std::optional<ChildEnd>& end) {
  if (!end) {
    out += "null";
    return;
  }
  out += "{\"pid\":" + std::to_string(end->pid);
  out += ",\"exit_code\":" + number_or_null(end->how.exit_code);
  out += ",\"signal\":" + number_or_null(end->how.signal);
  out += std::string(",\"stopped\":") + (end->stopped ? "true" : "false");
  out += ",\"ended_at\":\"" + utc_timestamp(end->ended_at) + "\"}";
}

}  // namespace

std::string utc_timestamp(std::int64_t seconds_since_epoch) {
  using namespace std::chrono;
  const sys_seconds time{seconds{seconds_since_epoch}};
  // floor() rounds towards the past, so times before the epoch work too: -1 gives 1969-12-31 with
  // 86399 seconds left over, printed as 23:59:59. Rounding towards zero would leave a negative
  // time of day.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

// Builds the object piece by piece in a fixed order. caller_json is copied in unquoted and
// unescaped, so it must already be valid JSON text, or the whole object breaks.
std::string render_status(const ServiceFacts& facts, const HubStatus& hub, std::string_view caller_json) {
  std::string out = "{\"version\":";
  text::append_json_string(out, facts.version);
  out += ",\"digest\":";
  text::append_json_string(out, facts.digest);
  out += ",\"listening\":[";
  for (std::size_t i = 0; i < facts.listening.size(); ++i) {
    if (i != 0) out += ',';
    text::append_json_string(out, facts.listening[i]);
  }
  out += "],\"started_at\":\"" + utc_timestamp(facts.started_at) + "\",\"child\":";
  append_child(out, hub.child, hub.log_captured);
  out += ",\"last_exit\":";
  append_last_exit(out, hub.last_end);
  out += ",\"caller\":";
  out += caller_json;
  out += "}\n";
  return out;
}

}  // namespace zelvora::control
