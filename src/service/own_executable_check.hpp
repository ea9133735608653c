#pragma once
// The service's look at its own executable before it serves: a service that
// launches only programs nobody else can change means nothing if others can
// change the service itself.
// Thread safety: stateless; callable from any thread.

#include <string>

#include "platform/trusted_location.hpp"

namespace zelvora::service {

// The text after "Error: " of the line the host writes when `own` (the
// verdict on its own executable) forbids serving; empty when it is trusted.
std::string own_executable_problem(const platform::LocationCheck& own);

}  // namespace zelvora::service
