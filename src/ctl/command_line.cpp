// Parsing of zelvoractl's command line into one Invocation.

#include "ctl/command_line.hpp"

#include <array>
#include <utility>

namespace zelvora::ctl {
namespace {

constexpr std::array<std::pair<std::string_view, Command>, 6> COMMANDS = {{
    {"ping", Command::ping},
    {"start", Command::start},
    {"stop", Command::stop},
    {"logs", Command::logs},
    {"check", Command::check},
    {"status", Command::status},
}};

constexpr std::chrono::milliseconds LONGEST_SECONDS{std::chrono::hours(24)};

// The operands each command takes: at least, at most.
std::pair<std::size_t, std::size_t> operand_range(Command command) {
  switch (command) {
    case Command::start: return {1, 2};
    case Command::check: return {1, 1};
    default: return {0, 0};
  }
}

std::string_view operand_names(Command command) {
  switch (command) {
    case Command::start: return " PATH [ARG]";
    case Command::check: return " FILE";
    default: return "";
  }
}

// An option that takes a value: "--name VALUE" or "--name=VALUE".
struct ValuedOption {
  std::string_view name;
  std::optional<std::string> value;
};

}  // namespace

std::string_view command_name(Command command) {
  for (const auto& [name, value] : COMMANDS) {
    if (value == command) return name;
  }
  return "?";
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.empty() || whole.size() > 6 || fraction.size() > 3) return std::nullopt;
  if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
  long long milliseconds = 0;
  for (const char digit : whole) {
    if (digit < '0' || digit > '9') return std::nullopt;
    milliseconds = milliseconds * 10 + (digit - '0');
  }
  milliseconds *= 1000;
  long long scale = 100;
  for (const char digit : fraction) {
    if (digit < '0' || digit > '9') return std::nullopt;
    milliseconds += (digit - '0') * scale;
    scale /= 10;
  }
  const std::chrono::milliseconds result{milliseconds};
  if (result > LONGEST_SECONDS) return std::nullopt;
  return result;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments,
                                     std::optional<std::string_view> address_variable) {
  Invocation invocation;
  std::optional<Command> command;
  std::optional<std::string> address_option;
  bool help = false;
  bool version = false;
  bool interval_given = false;
  bool options_ended = false;
  auto usage = [&invocation](std::string message) { return UsageError{std::move(message), invocation.json}; };

  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    const bool is_option = !options_ended && argument.size() > 1 && argument.front() == '-';
    if (!is_option) {
      if (!command) {
        for (const auto& [name, value] : COMMANDS) {
          if (argument == name) command = value;
        }
        if (!command) return usage("unknown command \"" + argument + "\" (see zelvoractl --help)");
      } else {
        invocation.operands.push_back(argument);
      }
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    auto take_value = [&]() -> std::optional<std::string> {
      if (equals != std::string::npos) return argument.substr(equals + 1);
      if (index + 1 < arguments.size()) return arguments[++index];
      return std::nullopt;
    };
    const bool takes_value = name == "--address" || name == "--timeout" || name == "--interval";
    if (!takes_value && equals != std::string::npos) return usage("option " + name + " takes no value");

    if (name == "--json") {
      invocation.json = true;
    } else if (name == "--help" || name == "-h") {
      help = true;
    } else if (name == "--version") {
      version = true;
    } else if (name == "--follow" || name == "-f") {
      invocation.follow = true;
    } else if (name == "--raw") {
      invocation.raw = true;
    } else if (name == "--address") {
      address_option = take_value();
      if (!address_option) return usage("--address needs HOST:PORT");
    } else if (name == "--timeout" || name == "--interval") {
      const std::optional<std::string> value = take_value();
      const std::optional<std::chrono::milliseconds> seconds = value ? parse_seconds(*value) : std::nullopt;
      if (!seconds) return usage(name + " needs a number of seconds (such as 5 or 0.5, at most 86400)");
      if (name == "--timeout") {
        invocation.timeout = *seconds;
      } else {
        if (seconds->count() == 0) return usage("--interval must be more than 0 seconds");
        invocation.interval = *seconds;
        interval_given = true;
      }
    } else {
      return usage("unknown option " + name + " (see zelvoractl --help)");
    }
  }

  if (help) return HelpRequest{};
  if (version) return VersionRequest{invocation.json};
  if (!command) return usage("no command given (see zelvoractl --help)");
  invocation.command = *command;

  const std::string_view name = command_name(*command);
  if (*command != Command::logs && (invocation.follow || invocation.raw || interval_given)) {
    return usage("--follow, --raw and --interval belong to the logs command");
  }
  if (invocation.follow && invocation.raw) return usage("--raw shows one reply as it is; it does not go with --follow");
  if (interval_given && !invocation.follow) return usage("--interval goes with --follow");
  const auto [fewest, most] = operand_range(*command);
  if (invocation.operands.size() < fewest || invocation.operands.size() > most) {
    return usage("usage: zelvoractl " + std::string(name) + std::string(operand_names(*command)));
  }
  if ((*command == Command::start || *command == Command::check) && invocation.operands.front().empty()) {
    return usage("the path is empty");
  }

  // An empty variable counts as unset.
  if (address_variable && address_variable->empty()) address_variable.reset();
  const std::string_view address_text =
      address_option ? std::string_view(*address_option) : address_variable.value_or(DEFAULT_ADDRESS);
  const std::optional<ServiceAddress> address = parse_service_address(address_text);
  if (!address) {
    const std::string from = address_option ? "--address" : ADDRESS_VARIABLE;
    return usage(from + " \"" + std::string(address_text) + "\" is not HOST:PORT (such as 127.0.0.1:47890)");
  }
  invocation.address = *address;
  return invocation;
}

}  // namespace zelvora::ctl
