#pragma once
// The service's GET /status reply as zelvoractl reads it: its version and
// the program it runs, and how the last one ended. A service too old to
// have /status answers it 405 like any unknown route.
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::ctl {

struct RunningChild {
  long long pid = 0;
  std::string path;
  std::string started_at;  // RFC 3339, UTC
};

struct EndedChild {
  long long pid = 0;
  std::optional<long long> exit_code;  // set when it exited
  std::optional<long long> signal;     // set when a signal ended it
  bool stopped = false;                // ended by stop, or by a start that replaced it
  std::string ended_at;

  bool operator==(const EndedChild&) const = default;
};

struct ServiceStatus {
  std::string version;
  std::string digest;
  std::vector<std::string> listening;
  std::string started_at;
  std::optional<RunningChild> child;
  std::optional<EndedChild> last_exit;
};

// The status object; nullopt when `body` is not JSON, or lacks "version" or
// the "child" and "last_exit" members (null or an object with a "pid").
// Members it does not know are ignored.
std::optional<ServiceStatus> parse_service_status(std::string_view body);

// How a child ended, for a person: "exit code 3", "killed by signal 9",
// "stopped".
std::string describe_end(const EndedChild& ended);

}  // namespace zelvora::ctl
