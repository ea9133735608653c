#pragma once
// Descriptors systemd passes to the service (LISTEN_PID, LISTEN_FDS,
// LISTEN_FDNAMES): the listening sockets of a socket unit and whatever the
// service stored in its descriptor store. Descriptors 3, 4, ... in order,
// each with the name systemd gives it.
//
// Thread safety: take_passed_descriptors changes the environment, so it runs
// while the process has one thread only; parse_passed_descriptor_variables is
// a pure function.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/handle.hpp"

namespace zelvora::service {

// The first descriptor systemd passes.
inline constexpr int FIRST_PASSED_DESCRIPTOR = 3;

// One passed descriptor, owned, and its name ("unknown" when systemd gave none).
struct PassedDescriptor {
  platform::UniqueHandle fd;
  std::string name;
};

// The three variables as found (nullopt: not set).
struct PassedDescriptorVariables {
  std::optional<std::string> listen_pid;
  std::optional<std::string> listen_fds;
  std::optional<std::string> listen_fdnames;
};

// The names of the descriptors passed to the process `self`, in order from
// FIRST_PASSED_DESCRIPTOR: none when LISTEN_PID or LISTEN_FDS is not set or
// LISTEN_PID names another process (the variables were inherited, the
// descriptors are not ours). An error text, in a sentence that names the
// variable, when LISTEN_PID or LISTEN_FDS is not a plain decimal number, the
// count would run past the largest descriptor number, or LISTEN_FDNAMES does
// not hold exactly one non-empty name per descriptor.
std::variant<std::vector<std::string>, std::string> parse_passed_descriptor_variables(
    const PassedDescriptorVariables& variables, pid_t self);

// Takes the descriptors systemd passed (LISTEN_PID must be this process;
// LISTEN_FDS count from fd 3; names from LISTEN_FDNAMES, "unknown" when
// absent), marks them close-on-exec, and removes LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES from the environment, whatever they held. Returns an error
// text for malformed variables and for a counted descriptor that is not
// open; the descriptors already taken are then closed.
std::variant<std::vector<PassedDescriptor>, std::string> take_passed_descriptors();

}  // namespace zelvora::service
