#pragma once
// The calls several commands share: the pinned digest and the status.
// Thread safety: as the Terminal of the command that calls them.

#include <optional>
#include <string>
#include <variant>

#include "ctl/command_line.hpp"
#include "ctl/service_call.hpp"

namespace zelvora::ctl {

// The digest the service pins, from its ping reply.
std::variant<std::string, CommandError> pinned_digest(const Invocation& invocation);

// The service's status, or nullopt whatever kept it from being read.
std::optional<ServiceStatus> status_if_given(const Invocation& invocation);

}  // namespace zelvora::ctl
