#pragma once
// The text a client reads when a launch fails.
// Thread safety: pure function.

#include <string>

#include "platform/process.hpp"

namespace zelvora {

// An OS error as "<the system's message> (os error <code>)"; the launch
// facility's own refusals as "nul byte found in provided data", "batch
// file arguments are invalid", "the argument or the program's path cannot be
// passed unchanged through the system's ANSI code page" and "the program was
// changed after its check".
std::string launch_error_text(const platform::LaunchError& error);

}  // namespace zelvora
