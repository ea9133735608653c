// ping and stop: one call each, and for stop the statuses around it that say
// what it stopped.

#include "ctl/basic_commands.hpp"

#include "ctl/child_outcome.hpp"
#include "ctl/commands.hpp"
#include "ctl/service_call.hpp"
#include "ctl/terminal_text.hpp"

namespace zelvora::ctl {

// Runs ping and stop and holds the two service reads that other commands share. Calls return a
// variant of result or CommandError, and the run functions hand an error to report_error, whose
// value becomes the exit code. run_stop reads the status, posts /stop and reads the status again;
// that order matters, because read_stop_outcome works out what happened from the difference
// between the two. pinned_digest lets a reply through only when is_digest accepts it.
std::variant<std::string, CommandError> pinned_digest(const Invocation& invocation) {
  auto reply = call_service(invocation, "GET", "/ping");
  if (auto* body = std::get_if<std::string>(&reply); body && !is_digest(*body)) {
    return CommandError{EXIT_UNEXPECTED_REPLY,
                        "unexpected reply from " + invocation.address.text() + " to GET /ping: not a SHA-256 digest"};
  }
  return reply;
}

// Folds a failed call and an absent status into the same nullopt, for callers that can go on
// without one.
std::optional<ServiceStatus> status_if_given(const Invocation& invocation) {
  auto status = fetch_status(invocation);
  if (auto* given = std::get_if<std::optional<ServiceStatus>>(&status)) return *given;
  return std::nullopt;
}

int run_ping(const Invocation& invocation, Terminal& terminal) {
  auto digest = pinned_digest(invocation);
  if (auto* error = std::get_if<CommandError>(&digest)) return report_error(invocation, terminal, *error);
  if (invocation.json) {
    terminal.out << result_object(invocation).add_string("digest", std::get<std::string>(digest)).text() << '\n';
  } else {
    terminal.out << std::get<std::string>(digest) << '\n';
  }
  return EXIT_OK;
}

int run_stop(const Invocation& invocation, Terminal& terminal) {
  // An unreachable service fails here, with the hint how to start it.
  auto first = fetch_status(invocation);
  // Only an unreachable service ends the command here. After another error the stop is still sent,
  // and just the account of what it ended is lost.
  if (auto* error = std::get_if<CommandError>(&first); error && error->exit_code == EXIT_UNREACHABLE) {
    return report_error(invocation, terminal, *error);
  }
  // Points into first, and is null when fetch_status returned an error.
  const auto* before = std::get_if<std::optional<ServiceStatus>>(&first);

  auto reply = call_service(invocation, "POST", "/stop");
  if (auto* error = std::get_if<CommandError>(&reply)) return report_error(invocation, terminal, *error);
  // Success is an empty body; other text is shown to the user as an unexpected reply.
  if (!std::get<std::string>(reply).empty()) {
    return report_error(invocation, terminal,
                        {EXIT_UNEXPECTED_REPLY, "unexpected reply from " + invocation.address.text() +
                                                    " to POST /stop: " + std::get<std::string>(reply)});
  }

  // The second read is made only when the first gave a status, since one alone cannot be compared.
  const std::optional<ServiceStatus> after =
      before != nullptr && *before ? status_if_given(invocation) : std::optional<ServiceStatus>{};
  JsonObject result = result_object(invocation);
  if (!after) {
    // A service without /status: the stop went through, what it ended is unknown.
    if (invocation.json) terminal.out << result.add_bool("stopped", true).text() << '\n';
    return EXIT_OK;
  }
  // after is set only when *before held a status, so both dereferences are valid here.
  const StopOutcome outcome = read_stop_outcome(**before, *after);
  if (invocation.json) {
    add_members(result, outcome);
    terminal.out << result.text() << '\n';
  } else {
    terminal.out << painted(terminal.out_colour && outcome.stopped_pid, Colour::green, describe(outcome)) << '\n';
  }
  return EXIT_OK;
}

}  // namespace zelvora::ctl
