#pragma once
// The short usage texts of zelvoractl: the list of commands (a bare
// zelvoractl, "help", --help) and each command's own ("COMMAND --help",
// "help COMMAND"). The whole manual is HELP_TEXT (commands.hpp).
// Thread safety: pure functions.

#include <string>

#include "ctl/command_line.hpp"

namespace zelvora::ctl {

// The commands, one line each, the global options and where the manual is.
std::string short_usage();

// One command's synopsis, what it does and its options.
std::string command_usage(Command command);

}  // namespace zelvora::ctl
