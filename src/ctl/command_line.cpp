// Parsing of zelvoractl's command line into one Invocation.

#include "ctl/command_line.hpp"

#include <array>
#include <utility>

namespace zelvora::ctl {
namespace {

// Turns the argument list into an Invocation, a help or version request, or a usage error.
// parse_command_line walks the arguments once, passing words to read_word and options to
// read_option, which gather what they find in a Reading. Whether options and operands suit the
// command is judged by check_command only after the walk, because options may come before the
// command. The service address is settled last, from the option, the variable or the default. The
// first error ends the parse.
constexpr std::array<std::pair<std::string_view, Command>, 8> COMMANDS = {{
    {"ping", Command::ping},
    {"start", Command::start},
    {"stop", Command::stop},
    {"logs", Command::logs},
    {"check", Command::check},
    {"status", Command::status},
    {"version", Command::version},
    {"whoami", Command::whoami},
}};

// The message for a bad --timeout or --interval states this limit as 86400 seconds, so the two
// have to change together.
constexpr std::chrono::milliseconds LONGEST_SECONDS{std::chrono::hours(24)};
// logs -n: more than the log ever holds is allowed, and means all of it.
constexpr std::size_t MOST_LINES = 1000000;

// The operands each command takes: at least, at most.
std::pair<std::size_t, std::size_t> operand_range(Command command) {
  switch (command) {
    case Command::start: return {1, 2};
    case Command::check: return {1, 1};
    default: return {0, 0};
  }
}

// Shown when the operand count is outside operand_range, so both switches must agree for each
// command.
std::string_view operand_names(Command command) {
  switch (command) {
    case Command::start: return " PATH [--] [ARG]";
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

// A command without a row in COMMANDS comes out as "?" and cannot be typed either, so a new enum
// value needs a row there.
std::string_view command_name(Command command) {
  for (const auto& [name, value] : COMMANDS) {
    if (value == command) return name;
  }
  return "?";
}

std::optional<Command> command_named(std::string_view name) {
  for (const auto& [known, value] : COMMANDS) {
    if (name == known) return value;
  }
  return std::nullopt;
}

// Works in whole milliseconds, digit by digit, so no rounding occurs. Signs, spaces and exponents
// are refused because only digits and one point pass.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  // Six digits bound the sum far below overflow. An empty whole part refuses ".5", and a fourth
  // decimal is refused rather than cut off.
  if (whole.empty() || whole.size() > 6 || fraction.size() > 3) return std::nullopt;
  if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
  long long milliseconds = 0;
  for (const char digit : whole) {
    if (digit < '0' || digit > '9') return std::nullopt;
    milliseconds = milliseconds * 10 + (digit - '0');
  }
  milliseconds *= 1000;
  // The first decimal is worth 100 ms, the next 10, the last 1: "0.25" gives 2 * 100 + 5 * 10 =
  // 250.
  long long scale = 100;
  for (const char digit : fraction) {
    if (digit < '0' || digit > '9') return std::nullopt;
    milliseconds += (digit - '0') * scale;
    scale /= 10;
  }
  const std::chrono::milliseconds result{milliseconds};
  // "86400" is exactly the limit and passes; "86400.001" is one millisecond over and does not.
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
  bool help_command = false;  // the word "help" stood where the command goes
  std::vector<std::string> help_topics;
  bool version = false;
  // Needed because interval has a default, so its value cannot tell whether the option was typed.
  bool interval_given = false;
  bool options_ended = false;
};

// "--sleep=5" as it would be typed, quoted when it holds a space.
std::string as_typed(const std::string& word) {
  return word.find_first_of(" \t") == std::string::npos ? word : "\"" + word + "\"";
}

// An option the command does not know: for start, likely an ARG for the
// program, which belongs after "--".
std::string unknown_option(const Reading& reading, const std::string& argument) {
  std::string message = "unknown option " + argument;
  // The hint quotes the PATH, so it needs an operand already read. "start app --sleep=5" suggests
  // "zelvoractl start app -- --sleep=5".
  if (reading.command == Command::start && !reading.invocation.operands.empty()) {
    return message + "; an ARG that begins with \"-\" goes after \"--\", as in: zelvoractl start " +
           as_typed(reading.invocation.operands.front()) + " -- " + as_typed(argument);
  }
  return message + " (see zelvoractl " +
         (reading.command ? std::string(command_name(*reading.command)) + " --help)" : std::string("--help)"));
}

// A word that is not an option: the command, or an operand after it. An
// error text for an unknown command.
std::optional<std::string> read_word(Reading& reading, const std::string& word) {
  // Tested first, so in "help start" the second word becomes a topic and not the command.
  if (reading.help_command) {
    reading.help_topics.push_back(word);
    return std::nullopt;
  }
  if (reading.command) {
    reading.invocation.operands.push_back(word);
    return std::nullopt;
  }
  // Reached only while no command is set; in "start help" the word is the PATH.
  if (word == "help") {
    reading.help_command = true;
    return std::nullopt;
  }
  reading.command = command_named(word);
  if (!reading.command) return "unknown command \"" + word + "\" (see zelvoractl help)";
  return std::nullopt;
}

// A count of lines for -n.
std::optional<std::size_t> parse_count(std::string_view text) {
  // Seven digits hold at most 9999999, so count cannot overflow before it is compared with
  // MOST_LINES.
  if (text.empty() || text.size() > 7) return std::nullopt;
  std::size_t count = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(digit - '0');
  }
  if (count > MOST_LINES) return std::nullopt;
  return count;
}

// Used only to word the error for "--json=1" and the like; a new flag in read_option belongs here
// too.
bool is_flag(std::string_view name) {
  for (const std::string_view flag : {"--json", "--help", "-h", "--version", "--follow", "-f", "--raw"}) {
    if (name == flag) return true;
  }
  return false;
}

// Decides whether the parser takes the next argument as a value. An option missing here would
// reach read_option without one when written "--name VALUE".
bool takes_value(std::string_view name) {
  return name == "--address" || name == "--timeout" || name == "--interval" || name == "-n" || name == "--lines";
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
  } else if (name == "-n" || name == "--lines") {
    // A missing and a malformed count end in the same message. Zero is a valid count.
    const std::optional<std::size_t> count = value ? parse_count(*value) : std::nullopt;
    if (!count) return name + " needs a number of lines (0 to " + std::to_string(MOST_LINES) + ")";
    invocation.last_lines = count;
  } else if (name == "--address") {
    if (!value) return "--address needs HOST:PORT";
    // Only stored here and parsed after the walk, so a repeated --address replaces the earlier
    // one.
    reading.address_option = value;
  } else if (name == "--timeout" || name == "--interval") {
    const std::optional<std::chrono::milliseconds> seconds = value ? parse_seconds(*value) : std::nullopt;
    if (!seconds) return name + " needs a number of seconds (such as 5 or 0.5, at most 86400)";
    if (name == "--timeout") {
      invocation.timeout = *seconds;
    } else {
      // Zero is refused for the interval but accepted for the timeout, where it means no limit.
      if (seconds->count() == 0) return "--interval must be more than 0 seconds";
      invocation.interval = *seconds;
      reading.interval_given = true;
    }
  } else {
    return unknown_option(reading, name);
  }
  return std::nullopt;
}

// Whether the options and operands fit the command.
std::optional<std::string> check_command(const Reading& reading) {
  const Invocation& invocation = reading.invocation;
  // The command must be set; parse_command_line returns earlier when it is not.
  const Command command = *reading.command;
  if (command != Command::logs &&
      (invocation.follow || invocation.raw || reading.interval_given || invocation.last_lines)) {
    return "-n, --follow, --raw and --interval belong to the logs command";
  }
  if (invocation.follow && invocation.raw) return "--raw shows one reply as it is; it does not go with --follow";
  if (invocation.raw && invocation.last_lines) return "--raw shows the whole reply; it does not go with -n";
  if (reading.interval_given && !invocation.follow) return "--interval goes with --follow";
  const auto [fewest, most] = operand_range(command);
  if (invocation.operands.size() < fewest || invocation.operands.size() > most) {
    return "usage: zelvoractl " + std::string(command_name(command)) + std::string(operand_names(command)) +
           " (see zelvoractl " + std::string(command_name(command)) + " --help)";
  }
  // The range check above guarantees at least one operand for these two commands, so front() is
  // valid.
  if ((command == Command::start || command == Command::check) && invocation.operands.front().empty()) {
    return "the path is empty";
  }
  return std::nullopt;
}

// "help", "help COMMAND", "help manual", "COMMAND --help"; an unknown topic
// is a usage error.
ParsedCommandLine help_request(const Reading& reading) {
  const std::vector<std::string>& topics = reading.help_topics;
  // The command is set for "start --help" and empty for a plain "help" or "--help", which ask for
  // the short usage.
  if (topics.empty()) return HelpRequest{reading.command, false, false};
  if (topics.size() > 1) return UsageError{"usage: zelvoractl help [COMMAND | manual]", reading.invocation.json};
  if (topics.front() == "manual") return HelpRequest{std::nullopt, true, false};
  const std::optional<Command> command = command_named(topics.front());
  if (!command) {
    return UsageError{"no help on \"" + topics.front() + "\": name a command, or \"manual\" (see zelvoractl help)",
                      reading.invocation.json};
  }
  return HelpRequest{command, false, false};
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments,
                                     std::optional<std::string_view> address_variable) {
  Reading reading;
  // Reads the json flag at the moment of the error: "--json --bad" is reported as JSON, while
  // "--bad --json" stops before the flag is seen.
  auto usage = [&reading](std::string message) { return UsageError{std::move(message), reading.invocation.json}; };

  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    std::optional<std::string> error;
    // An empty argument and a lone "-" count as words. After "--" everything does, a second "--"
    // included.
    if (reading.options_ended || argument.size() < 2 || argument.front() != '-') {
      error = read_word(reading, argument);
    } else if (argument == "--") {
      reading.options_ended = true;
    } else if (argument.starts_with("-n") && argument.size() > 2) {
      // All text after -n is the value, so "-nx" is reported as a bad count and not as an unknown
      // option.
      error = read_option(reading, "-n", argument.substr(2));  // -n20
    } else {
      const std::size_t equals = argument.find('=');
      const std::string name = argument.substr(0, equals);
      std::optional<std::string> value;
      if (equals != std::string::npos) {
        if (!takes_value(name)) {
          return usage(is_flag(name) ? "option " + name + " takes no value" : unknown_option(reading, argument));
        }
        // "--address=" yields an empty value, which differs from a missing one.
        value = argument.substr(equals + 1);
      } else if (takes_value(name) && index + 1 < arguments.size()) {
        // Takes the next argument even if it begins with "-", and moves index on so that it is not
        // read again as an option. When nothing follows, value stays unset and read_option reports
        // it.
        value = arguments[++index];
      }
      error = read_option(reading, name, value);
    }
    if (error) return usage(*std::move(error));
  }

  // Comes before the operand checks, so "start --help" works without a PATH. Help also wins over
  // --version.
  if (reading.help_command || reading.help) return help_request(reading);
  if (reading.version) return VersionRequest{reading.invocation.json};
  if (!reading.command) {
    // A caller that asked for JSON gets an error object here, not the usage text.
    if (reading.invocation.json) return usage("no command given (see zelvoractl help)");
    return HelpRequest{std::nullopt, false, true};
  }
  reading.invocation.command = *reading.command;
  if (std::optional<std::string> error = check_command(reading)) return usage(*std::move(error));

  // An empty variable counts as unset.
  if (address_variable && address_variable->empty()) address_variable.reset();
  const std::optional<std::string>& option = reading.address_option;
  // The view refers to the option, the variable or the default without copying; each of them
  // outlives its use below.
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
