#pragma once
// The text a client reads when a launch fails.
// Thread safety: pure function.

#include <string>

#include "platform/process.hpp"

namespace zelvora {

// An OS error as "<the system's message> (os error <code>)"; the launch
// facility's own refusals as "nul byte found in provided data" and "batch
// file arguments are invalid".
std::string launch_error_text(const platform::LaunchError& error);

}  // namespace zelvora
