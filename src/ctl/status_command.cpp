// status and version: what the service says of itself. The digest comes
// from /ping, which every service answers; the rest from /status, which an
// older service lacks.

#include "ctl/basic_commands.hpp"
#include "ctl/commands.hpp"
#include "ctl/service_call.hpp"
#include "hub/accepted_digest.hpp"

namespace zelvora::ctl {
namespace {

// Shows what the service reports, as one JSON object with --json and as lines of text otherwise.
// run_status asks for the pinned digest first and for the status only when that succeeded, so an
// unreachable service becomes part of its answer. run_version makes do with fetch_status alone.
// Both treat a missing status as normal and leave out or mark unknown what it would have told.
JsonObject child_object(const RunningChild& child) {
  return JsonObject{}
      .add_number("pid", child.pid)
      .add_string("path", child.path)
      .add_string("started_at", child.started_at);
}

// Both "exit_code" and "signal" are written in every case, as null when unset, so a reader finds
// the same members however the program ended.
JsonObject ended_object(const EndedChild& ended) {
  JsonObject object;
  object.add_number("pid", ended.pid);
  if (ended.exit_code) {
    object.add_number("exit_code", *ended.exit_code);
  } else {
    object.add_null("exit_code");
  }
  if (ended.signal) {
    object.add_number("signal", *ended.signal);
  } else {
    object.add_null("signal");
  }
  return object.add_bool("stopped", ended.stopped).add_string("ended_at", ended.ended_at);
}

// status.digest is not added: run_status has already put the pinned digest under "digest".
void add_status_members(JsonObject& result, const ServiceStatus& status) {
  result.add_string("version", status.version)
      .add_strings("listening", status.listening)
      .add_string("started_at", status.started_at);
  if (status.child) {
    result.add_object("child", child_object(*status.child));
  } else {
    result.add_null("child");
  }
  if (status.last_exit) {
    result.add_object("last_exit", ended_object(*status.last_exit));
  } else {
    result.add_null("last_exit");
  }
}

void print_status(Terminal& terminal, const ServiceStatus& status) {
  terminal.out << "version: " << status.version << '\n';
  // An empty time means the reply had no usable "started_at", so the line is dropped.
  if (!status.started_at.empty()) terminal.out << "running since: " << status.started_at << '\n';
  if (status.child) {
    terminal.out << "program: PID " << status.child->pid << ", running since " << status.child->started_at << ": "
                 << status.child->path << '\n';
  } else {
    terminal.out << "program: none running\n";
  }
  if (status.last_exit) {
    terminal.out << "last program: PID " << status.last_exit->pid << ", " << describe_end(*status.last_exit) << " at "
                 << status.last_exit->ended_at << '\n';
  }
}

}  // namespace

int run_status(const Invocation& invocation, Terminal& terminal) {
  auto digest = pinned_digest(invocation);
  auto* error = std::get_if<CommandError>(&digest);
  // Only an unreachable service goes on from here, to be shown as a finding; any other error ends
  // the command.
  if (error != nullptr && error->exit_code != EXIT_UNREACHABLE) return report_error(invocation, terminal, *error);
  const bool reachable = error == nullptr;
  // Skipping the request when the digest could not be fetched avoids a second failing call.
  const std::optional<ServiceStatus> status = reachable ? status_if_given(invocation) : std::nullopt;

  if (invocation.json) {
    JsonObject result = result_object(invocation);
    result.add_bool("reachable", reachable);
    if (reachable) {
      result.add_string("digest", std::get<std::string>(digest));
    } else {
      // error is not null here, since reachable is false exactly when there is an error.
      result.add_null("digest").add_string("error", error->message);
    }
    result.add_string("built_in_digest", accepted_digest);
    if (status) add_status_members(result, *status);
    terminal.out << result.text() << '\n';
    // The exit code is the same with and without --json.
    return reachable ? EXIT_OK : EXIT_UNREACHABLE;
  }
  terminal.out << "address: " << invocation.address.text() << '\n';
  if (!reachable) {
    terminal.out << "reachable: no\n";
    // The address and "reachable: no" go to standard output as the answer; the reason goes to
    // standard error.
    terminal.err << error_prefix(terminal) << error->message << '\n';
    return EXIT_UNREACHABLE;
  }
  const std::string& pinned = std::get<std::string>(digest);
  terminal.out << "reachable: yes\n"
               << "pinned digest: " << pinned << '\n';
  // The built-in digest is printed only when it differs from the pinned one; the JSON form has
  // both regardless.
  if (pinned != accepted_digest) terminal.out << "built-in digest: " << accepted_digest << " (differs)\n";
  if (status) print_status(terminal, *status);
  return EXIT_OK;
}

int run_version(const Invocation& invocation, Terminal& terminal) {
  auto fetched = fetch_status(invocation);
  const auto* error = std::get_if<CommandError>(&fetched);
  const auto* status = std::get_if<std::optional<ServiceStatus>>(&fetched);
  // Three outcomes are possible: an error, a service that gives no status, and a known version.
  const bool known = status != nullptr && status->has_value();

  if (invocation.json) {
    JsonObject result = result_object(invocation);
    result.add_string("version", VERSION).add_string("built_in_digest", accepted_digest);
    if (known) {
      result.add_string("service_version", (*status)->version);
    } else {
      // Null stands for both a failed call and a service without a status; the "error" member,
      // added only for the former, tells them apart.
      result.add_null("service_version");
    }
    if (error != nullptr) result.add_number("exit_code", error->exit_code).add_string("error", error->message);
    terminal.out << result.text() << '\n';
    return error != nullptr ? error->exit_code : EXIT_OK;
  }
  // Printed before the error is looked at, so zelvoractl's own version appears even when the
  // service cannot be reached and the exit code is not zero.
  terminal.out << "zelvoractl " << VERSION << "\nbuilt-in digest: " << accepted_digest << '\n';
  if (error != nullptr) {
    terminal.err << error_prefix(terminal) << error->message << '\n';
    return error->exit_code;
  }
  terminal.out << "service at " << invocation.address.text() << ": "
               << (known ? (*status)->version : std::string("version unknown (a service older than GET /status)"))
               << '\n';
  return EXIT_OK;
}

}  // namespace zelvora::ctl
