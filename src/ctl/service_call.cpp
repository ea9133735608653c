// Calling the service and turning what goes wrong into exit codes.

#include "ctl/service_call.hpp"

#include "ctl/http_exchange.hpp"
#include "ctl/local_system.hpp"
#include "ctl/terminal_text.hpp"

namespace zelvora::ctl {
namespace {

// The first line of a reply body, shortened, for an error message.
std::string excerpt(std::string_view body) {
  constexpr std::size_t LONGEST = 200;
  // Without a newline, find gives npos and substr then takes the whole body.
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.size() > LONGEST) return std::string(line.substr(0, LONGEST)) + "...";
  return std::string(line);
}

}  // namespace

// Each failure is sorted by how far the call got: a foreign holder of the port or an unreachable
// service gives EXIT_UNREACHABLE, while a failed exchange or a status other than 200 gives
// EXIT_UNEXPECTED_REPLY. Callers branch on the exit code and on http_status, not on the message.
std::variant<std::string, CommandError> call_service(const Invocation& invocation, std::string_view method,
                                                     std::string_view target, std::string_view json_body) {
  const std::string where = invocation.address.text();
  // Whoever else holds the port would answer as the service: say who, and
  // send it nothing.
  if (const std::optional<std::string> holder = foreign_listener(invocation.address)) {
    // The final true sets foreign_listener; http_status stays 0 because no request was sent.
    return CommandError{EXIT_UNREACHABLE,
                        "the port " + where + " is held by " + *holder +
                            ", not by the service; refusing to talk to it. Stop that program, then start the "
                            "service with: " +
                            std::string(start_service_command()),
                        true};
  }
  auto outcome = exchange(invocation.address, method, target, json_body, invocation.timeout);
  if (auto* failure = std::get_if<ExchangeFailure>(&outcome)) {
    if (failure->kind == ExchangeFailure::Kind::unreachable) {
      return CommandError{EXIT_UNREACHABLE,
                          "cannot reach the service at " + where + ": " + failure->message +
                              ". Is it running? Start it with: " + std::string(start_service_command())};
    }
    // http_status stays 0 here too, which tells "no reply" apart from a reply with the wrong
    // status.
    return CommandError{EXIT_UNEXPECTED_REPLY, "no reply from " + where + ": " + failure->message};
  }
  HttpReply& reply = std::get<HttpReply>(outcome);
  if (reply.status != 200) {
    // This is the one error that carries a status, and fetch_status depends on it.
    return CommandError{EXIT_UNEXPECTED_REPLY,
                        "unexpected reply from " + where + " to " + std::string(method) + " " + std::string(target) +
                            ": HTTP " + std::to_string(reply.status) + " " + excerpt(reply.body),
                        false, reply.status};
  }
  // reply refers into the local outcome, so without the move the body would be copied into the
  // result.
  return std::move(reply.body);
}

std::variant<std::optional<ServiceStatus>, CommandError> fetch_status(const Invocation& invocation) {
  auto reply = call_service(invocation, "GET", "/status");
  if (auto* error = std::get_if<CommandError>(&reply)) {
    // Any reply other than 200 counts as "no status given", a 500 as much as a 405. Only errors
    // without a reply are passed on to the caller.
    if (error->http_status != 0) return std::optional<ServiceStatus>{};
    return *error;
  }
  return parse_service_status(std::get<std::string>(reply));
}

JsonObject result_object(const Invocation& invocation) {
  JsonObject object;
  // These two members come first in a command's JSON output; callers append their own after them.
  object.add_string("command", command_name(invocation.command)).add_string("address", invocation.address.text());
  return object;
}

// With --json the error replaces the command's result object on standard output, so a script reads
// one stream and finds the exit code in the object as well.
int report_error(const Invocation& invocation, Terminal& terminal, const CommandError& error) {
  if (invocation.json) {
    terminal.out
        << result_object(invocation).add_number("exit_code", error.exit_code).add_string("error", error.message).text()
        << '\n';
  } else {
    terminal.err << error_prefix(terminal) << error.message << '\n';
  }
  return error.exit_code;
}

std::string error_prefix(const Terminal& terminal) {
  return painted(terminal.err_colour, Colour::red, "zelvoractl:") + " ";
}

bool is_digest(std::string_view text) {
  // Upper-case digits fail, so a digest can be compared as plain text without folding case.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace zelvora::ctl
