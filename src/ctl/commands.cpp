// Parsing the command line and dispatching to the command it names.

#include "ctl/commands.hpp"

#include "ctl/json_object.hpp"
#include "ctl/service_call.hpp"
#include "ctl/usage_text.hpp"
#include "hub/accepted_digest.hpp"

namespace zelvora::ctl {

// Parses the arguments and carries out whichever of the four results comes back. Help, version and
// usage errors are answered here without contacting the service; an Invocation goes to the run
// function of its command, whose return value is the exit code. The caller supplies the streams
// through terminal.
int run_zelvoractl(const std::vector<std::string>& arguments, std::optional<std::string_view> address_variable,
                   Terminal& terminal) {
  const ParsedCommandLine parsed = parse_command_line(arguments, address_variable);
  if (const auto* help = std::get_if<HelpRequest>(&parsed)) {
    // A bare call prints the usage to err and fails, while requested help goes to out and
    // succeeds.
    if (help->bare) {
      terminal.err << short_usage();
      return EXIT_USAGE;
    }
    terminal.out << (help->manual    ? std::string(HELP_TEXT)
                     : help->command ? command_usage(*help->command)
                                     : short_usage());
    return EXIT_OK;
  }
  if (const auto* version = std::get_if<VersionRequest>(&parsed)) {
    if (version->json) {
      terminal.out << JsonObject{}.add_string("version", VERSION).add_string("built_in_digest", accepted_digest).text()
                   << '\n';
    } else {
      terminal.out << "zelvoractl " << VERSION << "\nbuilt-in digest: " << accepted_digest << '\n';
    }
    return EXIT_OK;
  }
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    // With --json even a usage error goes to out, so a script reads one stream for both results
    // and errors.
    if (usage->json) {
      terminal.out << JsonObject{}.add_number("exit_code", EXIT_USAGE).add_string("error", usage->message).text()
                   << '\n';
    } else {
      terminal.err << error_prefix(terminal) << usage->message << '\n';
    }
    return EXIT_USAGE;
  }
  // The other three alternatives have returned by now, so std::get cannot throw. The reference
  // points into parsed, which lives until the command returns.
  const Invocation& invocation = std::get<Invocation>(parsed);
  switch (invocation.command) {
    case Command::ping: return run_ping(invocation, terminal);
    case Command::start: return run_start(invocation, terminal);
    case Command::stop: return run_stop(invocation, terminal);
    case Command::logs: return run_logs(invocation, terminal);
    case Command::check: return run_check(invocation, terminal);
    case Command::status: return run_status(invocation, terminal);
    case Command::version: return run_version(invocation, terminal);
    case Command::whoami: return run_whoami(invocation, terminal);
  }
  // Reached only for a value that matches no case above.
  return EXIT_USAGE;
}

}  // namespace zelvora::ctl
