// start PATH [ARG]: the path made absolute here, the reply read, a launch
// told by the PIDs the statuses around it show, and a refusal explained from
// what this side can see of the file.

#include "ctl/basic_commands.hpp"
#include "ctl/child_outcome.hpp"
#include "ctl/commands.hpp"
#include "ctl/findings.hpp"
#include "ctl/local_system.hpp"
#include "ctl/service_call.hpp"
#include "ctl/start_reply.hpp"
#include "ctl/terminal_text.hpp"
#include "text/utf8.hpp"

namespace zelvora::ctl {
namespace {

// The reasons for a refusal; when this side finds none, the service must
// have failed to read the file.
std::vector<Finding> explain_refusal(const Invocation& invocation, const std::string& path, const StartReply& reply) {
  const FileFacts facts = inspect_file(path, service_account(invocation.address));
  std::vector<Finding> findings = find_refusal_reasons(facts, path, reply.accepted);
  if (findings.empty()) {
    findings.push_back({"service_could_not_read",
                        "the file passes every check made here; the service could not read it (another process may "
                        "hold it open for writing)",
                        {}});
  }
  return findings;
}

// The launch, told from the statuses around it when the service gives them.
int report_launch(const Invocation& invocation, Terminal& terminal, JsonObject& result,
                  const std::optional<ServiceStatus>& before) {
  const std::optional<ServiceStatus> after = before ? status_if_given(invocation) : std::nullopt;
  if (!after) {
    if (invocation.json) terminal.out << result.add_string("outcome", "launched").text() << '\n';
    return EXIT_OK;
  }
  const StartOutcome outcome = read_start_outcome(*before, *after);
  if (invocation.json) {
    add_members(result, outcome);
    terminal.out << result.text() << '\n';
  } else {
    terminal.out << painted(terminal.out_colour, Colour::green, describe(outcome)) << '\n';
  }
  return EXIT_OK;
}

}  // namespace

int run_start(const Invocation& invocation, Terminal& terminal) {
  const std::string path = absolute_path(invocation.operands[0]);
  const std::string arg = invocation.operands.size() > 1 ? invocation.operands[1] : std::string{};
  if (!is_valid_utf8(path) || !is_valid_utf8(arg)) {
    return report_error(invocation, terminal,
                        {EXIT_USAGE, "PATH and ARG must be UTF-8 text: the service takes them as JSON strings"});
  }
  const std::string body = JsonObject{}.add_string("path", path).add_string("arg", arg).text();

  // An unreachable service fails here, with the hint how to start it.
  auto first = fetch_status(invocation);
  if (auto* error = std::get_if<CommandError>(&first); error && error->exit_code == EXIT_UNREACHABLE) {
    return report_error(invocation, terminal, *error);
  }
  const auto* before = std::get_if<std::optional<ServiceStatus>>(&first);

  auto answer = call_service(invocation, "POST", "/start", body);
  if (auto* error = std::get_if<CommandError>(&answer)) return report_error(invocation, terminal, *error);
  const std::string& text = std::get<std::string>(answer);
  const StartReply reply = read_start_reply(text);

  JsonObject result = result_object(invocation);
  result.add_string("path", path).add_string("arg", arg);
  switch (reply.kind) {
    case StartReply::Kind::launched:
      return report_launch(invocation, terminal, result, before != nullptr ? *before : std::nullopt);
    case StartReply::Kind::launch_failed:
      if (invocation.json) {
        terminal.out << result.add_string("outcome", "launch_failed").add_string("message", text).text() << '\n';
      } else {
        terminal.err << error_prefix(terminal) << "the service could not launch " << path << ": " << text << '\n';
      }
      return EXIT_REFUSED;
    case StartReply::Kind::refused: break;
  }

  const std::vector<Finding> findings = explain_refusal(invocation, path, reply);
  if (invocation.json) {
    result.add_string("outcome", "refused")
        .add_string("message", text)
        .add_string("computed", reply.computed)
        .add_string("accepted", reply.accepted)
        .add_objects("reasons", finding_objects(findings));
    terminal.out << result.text() << '\n';
  } else {
    // The reason first; the service's own sentence, which names only digests, after it.
    terminal.err << error_prefix(terminal) << "the service refused " << path << '\n';
    for (const Finding& finding : findings) {
      terminal.err << error_prefix(terminal) << painted(terminal.err_colour, Colour::bold, "likely reason: ")
                   << finding.text << '\n';
    }
    terminal.err << error_prefix(terminal) << "the service said: " << text << '\n';
  }
  return EXIT_REFUSED;
}

}  // namespace zelvora::ctl
