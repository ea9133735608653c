#pragma once
// The command line of zelvoractl: global options, one command and its
// operands and options. Options may stand anywhere before "--"; everything
// after "--" is an operand (an ARG that begins with "-"). "help [TOPIC]",
// --help and a bare zelvoractl ask for usage texts, not for a command.
// Thread safety: pure functions.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ctl/service_address.hpp"

namespace zelvora::ctl {

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds DEFAULT_INTERVAL{std::chrono::seconds(1)};

enum class Command { ping, start, stop, logs, check, status, version, whoami };

std::string_view command_name(Command command);
std::optional<Command> command_named(std::string_view name);

struct Invocation {
  Command command = Command::ping;
  bool json = false;
  ServiceAddress address;
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;  // zero: no limit
  // start: PATH and, when given, ARG; check: FILE; none for the others.
  std::vector<std::string> operands;
  // logs only.
  bool follow = false;
  bool raw = false;
  std::chrono::milliseconds interval = DEFAULT_INTERVAL;
  std::optional<std::size_t> last_lines;  // -n N: only the newest N lines
};

// What usage text to print: the short usage (no command), one command's, or
// the whole manual. A bare zelvoractl is a usage error that shows the short
// usage.
struct HelpRequest {
  std::optional<Command> command;
  bool manual = false;
  bool bare = false;
};
struct VersionRequest {
  bool json = false;
};
struct UsageError {
  std::string message;
  bool json = false;
};

using ParsedCommandLine = std::variant<Invocation, HelpRequest, VersionRequest, UsageError>;

// `arguments` without the program's name; `address_variable` is the value of
// ZELVORA_ADDRESS, if set. --address wins over the variable, the variable
// over DEFAULT_ADDRESS.
ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments,
                                     std::optional<std::string_view> address_variable);

// "1", "0.25", "30": seconds with at most three decimals, up to a day.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text);

}  // namespace zelvora::ctl
