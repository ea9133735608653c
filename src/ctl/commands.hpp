#pragma once
// The commands of zelvoractl, each run against the service at the
// invocation's address, writing to the given streams.
// Thread safety: one command at a time per Terminal.

#include <ostream>
#include <string>
#include <vector>

#include "ctl/command_line.hpp"

namespace zelvora::ctl {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_REFUSED = 1;  // refused, launch failed, or check found a reason
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_UNREACHABLE = 3;
inline constexpr int EXIT_UNEXPECTED_REPLY = 4;

struct Terminal {
  std::ostream& out;
  std::ostream& err;
  // Whether standard output is a terminal: a child's log lines are then
  // shown with their control characters escaped.
  bool out_is_terminal = false;
  // Whether colours may be used on each stream (a terminal that takes them,
  // and NO_COLOR unset); never for --json output.
  bool out_colour = false;
  bool err_colour = false;
};

// Parses `arguments` (the program's name left out) and runs what they ask
// for; returns the exit code.
int run_zelvoractl(const std::vector<std::string>& arguments, std::optional<std::string_view> address_variable,
                   Terminal& terminal);

int run_ping(const Invocation& invocation, Terminal& terminal);
int run_start(const Invocation& invocation, Terminal& terminal);
int run_stop(const Invocation& invocation, Terminal& terminal);
int run_logs(const Invocation& invocation, Terminal& terminal);
int run_check(const Invocation& invocation, Terminal& terminal);
int run_status(const Invocation& invocation, Terminal& terminal);
int run_version(const Invocation& invocation, Terminal& terminal);
int run_whoami(const Invocation& invocation, Terminal& terminal);

// whoami's lines for the status reply's "caller" object (its JSON text):
// who the service takes the caller for and whether it may start and stop.
// nullopt, with `problem` set, when the text is not such an object.
std::optional<std::string> describe_status_caller(std::string_view caller_json, std::string& problem);

// The manual (help manual, and the manual page), built from zelvoractl.txt.
extern const std::string_view HELP_TEXT;
extern const std::string_view VERSION;

}  // namespace zelvora::ctl
