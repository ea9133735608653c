// check FILE: would the service launch it? The digest it is compared with is
// the one the running service pins, or the built-in one when the service
// cannot be reached.

#include "ctl/commands.hpp"
#include "ctl/findings.hpp"
#include "ctl/local_system.hpp"
#include "ctl/service_call.hpp"
#include "hub/accepted_digest.hpp"

namespace zelvora::ctl {

// Predicts whether the service would launch a file, without asking it to launch anything. The
// expected digest comes from /ping, or from accepted_digest when the service is unreachable;
// inspect_file then gathers facts about the file, and find_refusal_reasons turns them into
// findings. An empty list of findings is the positive verdict. The JSON and the text branch report
// the same verdict and return the same exit codes, EXIT_OK or EXIT_REFUSED.
int run_check(const Invocation& invocation, Terminal& terminal) {
  const std::string path = absolute_path(invocation.operands[0]);

  auto ping = call_service(invocation, "GET", "/ping");
  auto* error = std::get_if<CommandError>(&ping);
  // Falling back to the built-in digest needs both conditions: the error is EXIT_UNREACHABLE and
  // foreign_listener is not set. Other errors end the command before the file is inspected.
  if (error != nullptr && (error->exit_code != EXIT_UNREACHABLE || error->foreign_listener)) {
    return report_error(invocation, terminal, *error);
  }
  // The reply is checked before it serves as the expected value; otherwise a malformed body would
  // show up as a digest mismatch of the file.
  if (error == nullptr && !is_digest(std::get<std::string>(ping))) {
    return report_error(invocation, terminal,
                        {EXIT_UNEXPECTED_REPLY,
                         "unexpected reply from " + invocation.address.text() + " to GET /ping: not a SHA-256 digest"});
  }
  const bool reachable = error == nullptr;
  // ping holds a string exactly when error is null, so std::get cannot throw here.
  const std::string expected = reachable ? std::get<std::string>(ping) : std::string(accepted_digest);

  const FileFacts facts = inspect_file(path, service_account(invocation.address));
  const std::vector<Finding> findings = find_refusal_reasons(facts, path, expected);
  const bool would_launch = findings.empty();

  if (invocation.json) {
    JsonObject result = result_object(invocation);
    result.add_string("path", path).add_bool("would_launch", would_launch);
    // Without a computed digest the key is still written, as null, so readers of the JSON find it
    // in either case.
    if (facts.sha256) {
      result.add_string("sha256", *facts.sha256);
    } else {
      result.add_null("sha256");
    }
    result.add_string("expected", expected)
        .add_string("expected_from", reachable ? "service" : "built_in")
        .add_bool("service_reachable", reachable)
        .add_string("built_in_digest", accepted_digest)
        .add_objects("reasons", finding_objects(findings));
    terminal.out << result.text() << '\n';
    return would_launch ? EXIT_OK : EXIT_REFUSED;
  }

  // The notes appear in the text form only; the JSON carries the same information in
  // expected_from, service_reachable and built_in_digest.
  if (!reachable) {
    terminal.out << "note: the service at " << invocation.address.text()
                 << " cannot be reached; compared with the digest built into zelvoractl\n";
  } else if (expected != accepted_digest) {
    terminal.out << "note: the service at " << invocation.address.text() << " pins " << expected
                 << ", not the digest built into zelvoractl (" << accepted_digest << "); compared with the service's\n";
  }
  if (would_launch) {
    terminal.out << path
                 << ": would be launched: its SHA-256 matches, and only administrators and the service's "
                    "account can change it or a folder above it\n";
    return EXIT_OK;
  }
  terminal.out << path << ": would not be launched:\n";
  for (const Finding& finding : findings) terminal.out << "  " << finding.text << '\n';
  return EXIT_REFUSED;
}

}  // namespace zelvora::ctl
