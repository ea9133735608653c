// logs [-n N] [--raw] [--follow]: each captured line once, and with
// --follow the new ones of every poll. On a terminal a line's control
// characters are shown escaped: a child's output must not drive the
// administrator's screen.

#include <algorithm>
#include <chrono>
#include <thread>

#include "ctl/commands.hpp"
#include "ctl/log_lines.hpp"
#include "ctl/service_call.hpp"
#include "ctl/terminal_text.hpp"
#include "hub/log_buffer.hpp"

namespace zelvora::ctl {
namespace {

// The captured lines of one logs reply.
std::variant<std::vector<std::string>, CommandError> fetch_lines(const Invocation& invocation) {
  auto reply = call_service(invocation, "GET", "/logs");
  if (auto* error = std::get_if<CommandError>(&reply)) return *error;
  std::optional<std::vector<std::string>> lines = split_log_body(std::get<std::string>(reply));
  if (!lines) {
    // This exit code differs from EXIT_UNREACHABLE, so a malformed body also ends a --follow run
    // instead of being polled again.
    return CommandError{EXIT_UNEXPECTED_REPLY, "unexpected reply from " + invocation.address.text() +
                                                   " to GET /logs: not one line and one empty line per entry"};
  }
  return *std::move(lines);
}

// Prints the lines from index `from`, which may equal the size but not exceed it. With --json each
// call writes one object on one line. A poll without news writes none, while a single run prints
// an empty "lines" array so that its reader still gets an object.
void print_lines(const Invocation& invocation, Terminal& terminal, const std::vector<std::string>& lines,
                 std::size_t from) {
  if (invocation.json) {
    if (from == lines.size() && invocation.follow) return;
    const std::vector<std::string> shown(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
    terminal.out << result_object(invocation).add_strings("lines", shown).text() << '\n';
  } else {
    for (std::size_t index = from; index < lines.size(); ++index) {
      // Output to a pipe or file keeps the captured bytes unchanged.
      terminal.out << (terminal.out_is_terminal ? escape_controls(lines[index]) : lines[index]) << '\n';
    }
  }
  // Without this, a reader at the other end of a pipe would get followed lines only when the
  // buffer fills.
  terminal.out.flush();
}

// Polls until the process is interrupted. An unreachable service is waited
// for; an unexpected reply ends the command.
int follow(const Invocation& invocation, Terminal& terminal, std::vector<std::string> previous) {
  // Remembers the outcome of the last poll, so that an outage is reported once when it begins and
  // once when it ends, not at each poll.
  bool reachable = true;
  for (;;) {
    // Sleeping comes first because the caller has just printed a reply, and because the `continue`
    // below then waits before it tries again.
    std::this_thread::sleep_for(invocation.interval);
    auto fetched = fetch_lines(invocation);
    if (auto* error = std::get_if<CommandError>(&fetched)) {
      if (error->exit_code != EXIT_UNREACHABLE) return report_error(invocation, terminal, *error);
      if (reachable) terminal.err << "zelvoractl: " << error->message << "; still polling\n";
      reachable = false;
      continue;
    }
    if (!reachable) terminal.err << "zelvoractl: the service at " << invocation.address.text() << " answers again\n";
    reachable = true;
    std::vector<std::string>& current = std::get<std::vector<std::string>>(fetched);
    // `previous` is the last good reply, even across an outage. If both replies are full and three
    // lines arrived, the longest overlap is three short of the capacity, and just those three are
    // printed.
    const std::size_t from = new_lines_start(previous, current, MAX_LOG_ENTRIES);
    // A full log that shares nothing with the previous reply may have dropped lines between the
    // polls. A shorter one has simply started over, and after an empty reply there is nothing to
    // compare, so neither warns.
    if (from == 0 && !previous.empty() && current.size() == MAX_LOG_ENTRIES) {
      terminal.err << "zelvoractl: the log turned over since the last poll; lines may be missing\n";
    }
    print_lines(invocation, terminal, current, from);
    previous = std::move(current);
  }
}

}  // namespace

// --raw prints the body without splitting it, and returns before the line count and --follow are
// looked at. In the other mode, a failed first fetch ends the command even with --follow; only
// later polls wait for the service.
int run_logs(const Invocation& invocation, Terminal& terminal) {
  if (invocation.raw) {
    auto reply = call_service(invocation, "GET", "/logs");
    if (auto* error = std::get_if<CommandError>(&reply)) return report_error(invocation, terminal, *error);
    if (invocation.json) {
      terminal.out << result_object(invocation).add_string("body", std::get<std::string>(reply)).text() << '\n';
    } else {
      terminal.out << std::get<std::string>(reply);
    }
    return EXIT_OK;
  }
  auto fetched = fetch_lines(invocation);
  if (auto* error = std::get_if<CommandError>(&fetched)) return report_error(invocation, terminal, *error);
  std::vector<std::string>& lines = std::get<std::vector<std::string>>(fetched);
  // Without -n all lines are shown, and a larger N is cut to what there is. Of 40 lines, N = 10
  // starts at index 30 and N = 250 at index 0.
  const std::size_t shown = std::min(lines.size(), invocation.last_lines.value_or(lines.size()));
  print_lines(invocation, terminal, lines, lines.size() - shown);
  if (!invocation.follow) return EXIT_OK;
  // Hands over the whole reply, including lines that -n left out. Given only the last 10 of 40
  // lines, the next comparison would find that the reply does not begin with them, take the log as
  // restarted and print it all.
  return follow(invocation, terminal, std::move(lines));
}

}  // namespace zelvora::ctl
