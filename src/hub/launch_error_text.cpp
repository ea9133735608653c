// Launch errors rendered for the client (rules in launch_error_text.hpp).

#include "hub/launch_error_text.hpp"

namespace zelvora {

// The launch facility's own refusals map to fixed texts and leave error.os_error unread.
std::string launch_error_text(const platform::LaunchError& error) {
  switch (error.reason) {
    case platform::LaunchError::Reason::nul_in_argument: return "nul byte found in provided data";
    case platform::LaunchError::Reason::unsafe_batch_argument: return "batch file arguments are invalid";
    case platform::LaunchError::Reason::not_in_code_page:
      return "the argument or the program's path cannot be passed unchanged through the system's ANSI code page";
    case platform::LaunchError::Reason::changed_after_check: return "the program was changed after its check";
    // Continues at the return after the switch. There is no default, so a new reason without its
    // own case would also land there and be reported as an OS error.
    case platform::LaunchError::Reason::os_error: break;
  }
  return platform::describe_os_error(error.os_error);
}

}  // namespace zelvora
