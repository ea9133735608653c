// The usage texts, from one table of the commands.

#include "ctl/usage_text.hpp"

#include <array>

namespace zelvora::ctl {
namespace {

// Builds the general usage and each command's own usage from one table, so that a synopsis or
// summary is written once. short_usage lists the rows in table order, command_usage picks one
// through text_of, and both end with the global options and the pointer to the manual. A summary
// must start with a lower-case ASCII letter and have no final full stop, because command_usage
// capitalises it and adds the stop.
struct CommandText {
  Command command;
  std::string_view synopsis;  // after "zelvoractl "
  std::string_view summary;   // one line for the list
  std::string_view details;   // for the command's own usage; may be empty
};

// The row count is part of the type: a new command needs it raised, and a count larger than the
// rows given would add an empty row to the list.
constexpr std::array<CommandText, 7> COMMAND_TEXTS = {{
    {Command::ping, "ping", "print the SHA-256 digest the service pins", ""},
    {Command::start, "start PATH [--] [ARG]", "launch PATH with the one argument ARG",
     "PATH is made absolute against the current folder first. An ARG that begins\n"
     "with \"-\" goes after --:  zelvoractl start /opt/app/program -- --verbose\n"
     "Says which program runs: \"started PID 4242\", or \"started PID 4242 (replaced\n"
     "PID 4100)\" when the program running before was stopped for it. When the\n"
     "service refuses PATH, says why first and then the service's own reply.\n"},
    {Command::stop, "stop", "stop the program the service launched",
     "Says \"stopped PID 4242\", or \"no program was running\" (exit status 0 too).\n"},
    {Command::logs, "logs [-n N] [-f [--interval SECONDS]] | logs --raw",
     "print what the program wrote to standard error",
     "  -n, --lines N          only the newest N lines\n"
     "  -f, --follow           keep polling and print new lines until interrupted\n"
     "  --interval SECONDS     time between two polls (default 1)\n"
     "  --raw                  the service's reply as it is, control characters\n"
     "                         included (on a terminal they are shown escaped)\n"},
    {Command::check, "check FILE", "tell whether the service would launch FILE, and why not",
     "Exit status 0 when it would, 1 with the reasons when it would not.\n"},
    {Command::status, "status", "show the service: address, version, digest and its program", ""},
    {Command::version, "version", "print zelvoractl's version and the running service's", ""},
}};

// The default address and the variable's name are repeated here by hand, so a change to
// DEFAULT_ADDRESS or ADDRESS_VARIABLE has to be made here too.
constexpr std::string_view GLOBAL_OPTIONS =
    "global options:\n"
    "  --json                 one JSON object per command on standard output\n"
    "  --address HOST:PORT    where the service listens (default 127.0.0.1:47890,\n"
    "                         or the ZELVORA_ADDRESS environment variable)\n"
    "  --timeout SECONDS      time allowed for each request (default 60; 0: none)\n";

constexpr std::string_view MANUAL = "The manual: man zelvoractl (or zelvoractl help manual).\n";

const CommandText& text_of(Command command) {
  for (const CommandText& text : COMMAND_TEXTS) {
    if (text.command == command) return text;
  }
  // A command without a row gets the first one, so the returned reference is valid in every case.
  // It points into the constant table and does not expire.
  return COMMAND_TEXTS.front();
}

}  // namespace

std::string short_usage() {
  std::string usage = "usage: zelvoractl [--json] [--address HOST:PORT] [--timeout SECONDS] COMMAND [ARGUMENTS]\n\n";
  usage += "commands:\n";
  for (const CommandText& text : COMMAND_TEXTS) {
    std::string name(command_name(text.command));
    // Names are padded to ten columns: "ping" gets 6 spaces. A name must not exceed ten
    // characters, because the unsigned subtraction would wrap to a huge count.
    usage += "  " + name + std::string(10 - name.size(), ' ') + std::string(text.summary) + '\n';
  }
  // help has no row in the table, so its line is written out with the padding done by hand.
  usage += "  help      this text; help COMMAND: a command's usage\n\n";
  usage += GLOBAL_OPTIONS;
  usage += "\nzelvoractl COMMAND --help shows a command's usage. ";
  usage += MANUAL;
  return usage;
}

std::string command_usage(Command command) {
  const CommandText& text = text_of(command);
  std::string usage = "usage: zelvoractl " + std::string(text.synopsis) + "\n\n";
  std::string summary(text.summary);
  // Plain ASCII arithmetic: 'p' is 112, and 112 - 97 + 65 gives 80, 'P'. Another kind of first
  // character would come out wrong.
  summary.front() = static_cast<char>(summary.front() - 'a' + 'A');
  usage += summary + ".\n";
  // The details bring their own final newline, so the one added next makes a blank line whether or
  // not there are details.
  if (!text.details.empty()) usage += std::string(text.details);
  usage += '\n';
  usage += GLOBAL_OPTIONS;
  usage += '\n';
  usage += MANUAL;
  return usage;
}

}  // namespace zelvora::ctl
