// ping, stop and status: one call each, nothing to explain.

#include "ctl/commands.hpp"
#include "ctl/local_system.hpp"
#include "ctl/service_call.hpp"
#include "hub/accepted_digest.hpp"

namespace zelvora::ctl {
namespace {

// The digest the service pins, from its ping reply.
std::variant<std::string, CommandError> pinned_digest(const Invocation& invocation) {
  auto reply = call_service(invocation, "GET", "/ping");
  if (auto* body = std::get_if<std::string>(&reply); body && !is_digest(*body)) {
    return CommandError{EXIT_UNEXPECTED_REPLY,
                        "unexpected reply from " + invocation.address.text() + " to GET /ping: not a SHA-256 digest"};
  }
  return reply;
}

}  // namespace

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
  auto reply = call_service(invocation, "POST", "/stop");
  if (auto* error = std::get_if<CommandError>(&reply)) return report_error(invocation, terminal, *error);
  if (!std::get<std::string>(reply).empty()) {
    return report_error(invocation, terminal,
                        {EXIT_UNEXPECTED_REPLY, "unexpected reply from " + invocation.address.text() +
                                                    " to POST /stop: " + std::get<std::string>(reply)});
  }
  if (invocation.json) terminal.out << result_object(invocation).add_bool("stopped", true).text() << '\n';
  return EXIT_OK;
}

int run_status(const Invocation& invocation, Terminal& terminal) {
  auto digest = pinned_digest(invocation);
  auto* error = std::get_if<CommandError>(&digest);
  if (error != nullptr && error->exit_code != EXIT_UNREACHABLE) return report_error(invocation, terminal, *error);
  const bool reachable = error == nullptr;

  if (invocation.json) {
    JsonObject result = result_object(invocation);
    result.add_bool("reachable", reachable);
    if (reachable) {
      result.add_string("digest", std::get<std::string>(digest));
    } else {
      result.add_null("digest").add_string("error", error->message);
    }
    result.add_string("built_in_digest", accepted_digest);
    terminal.out << result.text() << '\n';
    return reachable ? EXIT_OK : EXIT_UNREACHABLE;
  }
  terminal.out << "address: " << invocation.address.text() << '\n';
  if (!reachable) {
    terminal.out << "reachable: no\n";
    terminal.err << "zelvoractl: " << error->message << '\n';
    return EXIT_UNREACHABLE;
  }
  const std::string& pinned = std::get<std::string>(digest);
  terminal.out << "reachable: yes\n"
               << "pinned digest: " << pinned << '\n';
  if (pinned != accepted_digest) terminal.out << "built-in digest: " << accepted_digest << " (differs)\n";
  return EXIT_OK;
}

}  // namespace zelvora::ctl
