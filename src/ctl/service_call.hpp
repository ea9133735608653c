#pragma once
// One call to the service as a command sees it: the body of a 200 reply, or
// the error that ends the command with its exit code; and the way a command
// reports that error.
// Thread safety: as the Terminal it writes to.

#include <string>
#include <string_view>
#include <variant>

#include "ctl/commands.hpp"
#include "ctl/json_object.hpp"
#include "ctl/service_status.hpp"

namespace zelvora::ctl {

struct CommandError {
  int exit_code = EXIT_UNEXPECTED_REPLY;
  std::string message;
  bool foreign_listener = false;  // something other than the service holds its port
  unsigned http_status = 0;       // of a reply that was not 200
};

// The body of the reply to `method` `target`. Errors: the service cannot be
// reached (EXIT_UNREACHABLE, with how to start it), or the reply is not a
// complete 200 reply (EXIT_UNEXPECTED_REPLY).
std::variant<std::string, CommandError> call_service(const Invocation& invocation, std::string_view method,
                                                     std::string_view target, std::string_view json_body = {});

// The service's status. nullopt when it does not give one: an older service
// answers GET /status 405 (as any unknown route), and a reply that is not the
// status object counts the same. Errors: unreachable, or no reply.
std::variant<std::optional<ServiceStatus>, CommandError> fetch_status(const Invocation& invocation);

// A command's result object with "command" and "address" filled in.
JsonObject result_object(const Invocation& invocation);

// Writes the error (as a JSON object on standard output with --json, else as
// one line on standard error, "zelvoractl:" in red on a terminal) and returns
// its exit code.
int report_error(const Invocation& invocation, Terminal& terminal, const CommandError& error);

// "zelvoractl: " for a line on standard error, in red on a terminal.
std::string error_prefix(const Terminal& terminal);

// Whether `text` is 64 lower-case hexadecimal digits.
bool is_digest(std::string_view text);

}  // namespace zelvora::ctl
