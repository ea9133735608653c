#pragma once
// The body of GET /status: one JSON object with the service's version, the
// accepted digest, where it listens, when it started, the held child, how
// the last child ended, and who the service takes the caller for.
//
// Thread safety: values and pure functions only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/hub.hpp"

namespace zelvora::control {

inline constexpr std::string_view APPLICATION_JSON = "application/json";

// What the service says of itself, fixed once it listens.
struct ServiceFacts {
  std::string version;                 // x.y.z
  std::string digest;                  // the accepted digest
  std::vector<std::string> listening;  // "127.0.0.1:47890", ...
  std::int64_t started_at = 0;         // seconds since 1970-01-01T00:00:00Z
};

// The time as RFC 3339 in UTC to the second: "2026-12-17T23:59:01Z".
std::string utc_timestamp(std::int64_t seconds_since_epoch);

// The status object, in one line. `caller_json` is the caller's part, a
// ready JSON value ("null" while the service cannot tell).
std::string render_status(const ServiceFacts& facts, const HubStatus& hub, std::string_view caller_json);

}  // namespace zelvora::control
