// Parsing of zelvoractl's command line into one Invocation.

#include "ctl/command_line.hpp"

#include <array>
#include <utility>

namespace zelvora::ctl {
namespace {

constexpr std::array<std::pair<std::string_view, Command>, 7> COMMANDS = {{
    {"ping", Command::ping},
    {"start", Command::start},
    {"stop", Command::stop},
    {"logs", Command::logs},
    {"check", Command::check},
    {"status", Command::status},
    {"whoami", Command::whoami},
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

namespace {

// What the words read so far say.
struct Reading {
  Invocation invocation;
  std::optional<Command> command;
  std::optional<std::string> address_option;
  bool help = false;
  bool version = false;
  bool interval_given = false;
  bool options_ended = false;
};

// A word that is not an option: the command, or an operand after it. An
// error text for an unknown command.
std::optional<std::string> read_word(Reading& reading, const std::string& word) {
  if (reading.command) {
    reading.invocation.operands.push_back(word);
    return std::nullopt;
  }
  for (const auto& [name, value] : COMMANDS) {
    if (word == name) reading.command = value;
  }
  if (!reading.command) return "unknown command \"" + word + "\" (see zelvoractl --help)";
  return std::nullopt;
}

// One option `name` with its value, if it takes one (nullopt when it is
// missing). An error text for a wrong option or value.
std::optional<std::string> read_option(Reading& reading, const std::string& name,
                                       const std::optional<std::string>& value) {
  Invocation& invocation = reading.invocation;
  if (name == "--json") {
    invocation.json = true;
  } else if (name == "--help" || name == "-h") {
    reading.help = true;
  } else if (name == "--version") {
    reading.version = true;
  } else if (name == "--follow" || name == "-f") {
    invocation.follow = true;
  } else if (name == "--raw") {
    invocation.raw = true;
  } else if (name == "--address") {
    if (!value) return "--address needs HOST:PORT";
    reading.address_option = value;
  } else if (name == "--timeout" || name == "--interval") {
    const std::optional<std::chrono::milliseconds> seconds = value ? parse_seconds(*value) : std::nullopt;
    if (!seconds) return name + " needs a number of seconds (such as 5 or 0.5, at most 86400)";
    if (name == "--timeout") {
      invocation.timeout = *seconds;
    } else {
      if (seconds->count() == 0) return "--interval must be more than 0 seconds";
      invocation.interval = *seconds;
      reading.interval_given = true;
    }
  } else {
    return "unknown option " + name + " (see zelvoractl --help)";
  }
  return std::nullopt;
}

// Whether the options and operands fit the command.
std::optional<std::string> check_command(const Reading& reading) {
  const Invocation& invocation = reading.invocation;
  const Command command = *reading.command;
  if (command != Command::logs && (invocation.follow || invocation.raw || reading.interval_given)) {
    return "--follow, --raw and --interval belong to the logs command";
  }
  if (invocation.follow && invocation.raw) return "--raw shows one reply as it is; it does not go with --follow";
  if (reading.interval_given && !invocation.follow) return "--interval goes with --follow";
  const auto [fewest, most] = operand_range(command);
  if (invocation.operands.size() < fewest || invocation.operands.size() > most) {
    return "usage: zelvoractl " + std::string(command_name(command)) + std::string(operand_names(command));
  }
  if ((command == Command::start || command == Command::check) && invocation.operands.front().empty()) {
    return "the path is empty";
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments,
                                     std::optional<std::string_view> address_variable) {
  Reading reading;
  auto usage = [&reading](std::string message) { return UsageError{std::move(message), reading.invocation.json}; };

  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    std::optional<std::string> error;
    if (reading.options_ended || argument.size() < 2 || argument.front() != '-') {
      error = read_word(reading, argument);
    } else if (argument == "--") {
      reading.options_ended = true;
    } else {
      const std::size_t equals = argument.find('=');
      const std::string name = argument.substr(0, equals);
      const bool takes_value = name == "--address" || name == "--timeout" || name == "--interval";
      std::optional<std::string> value;
      if (equals != std::string::npos) {
        if (!takes_value) return usage("option " + name + " takes no value");
        value = argument.substr(equals + 1);
      } else if (takes_value && index + 1 < arguments.size()) {
        value = arguments[++index];
      }
      error = read_option(reading, name, value);
    }
    if (error) return usage(*std::move(error));
  }

  if (reading.help) return HelpRequest{};
  if (reading.version) return VersionRequest{reading.invocation.json};
  if (!reading.command) return usage("no command given (see zelvoractl --help)");
  reading.invocation.command = *reading.command;
  if (std::optional<std::string> error = check_command(reading)) return usage(*std::move(error));

  // An empty variable counts as unset.
  if (address_variable && address_variable->empty()) address_variable.reset();
  const std::optional<std::string>& option = reading.address_option;
  const std::string_view address_text = option ? std::string_view(*option) : address_variable.value_or(DEFAULT_ADDRESS);
  const std::optional<ServiceAddress> address = parse_service_address(address_text);
  if (!address) {
    const std::string from = option ? "--address" : ADDRESS_VARIABLE;
    return usage(from + " \"" + std::string(address_text) + "\" is not HOST:PORT (such as 127.0.0.1:47890)");
  }
  reading.invocation.address = *address;
  return reading.invocation;
}

}  // namespace zelvora::ctl
