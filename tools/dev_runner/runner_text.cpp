// The runner's ready message and the quoting its curl commands need.
// Thread safety: pure functions.

#include "runner_text.hpp"

#include "control/control_server.hpp"

namespace zelvora {
namespace {

// Builds the text shown once the service is up, from string functions that share no state.
// ready_banner gets its commands from curl_examples, which encodes the start request as JSON and
// then passes it through shell_quote. Both take the address from one helper, so every printed URL
// follows CONTROL_PORT.
std::string base_url() { return "http://127.0.0.1:" + std::to_string(control::CONTROL_PORT); }

}  // namespace

std::string shell_quote(std::string_view text) {
  // An empty text is not plain: it comes out as '', since otherwise the word would vanish from the
  // command line.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-:=@%+,") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";  // close the quote, an escaped quote, reopen
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string curl_examples(std::string_view demo_child) {
  const std::string body = "{\"path\": " + text::json_string(demo_child, BANNER_JSON_CONTROLS) +
                           ", \"arg\": " + text::json_string(DEMO_ARGUMENT, BANNER_JSON_CONTROLS) + "}";
  return "curl " + base_url() + "/ping\n" + "curl -H 'Content-Type: application/json' -d " + shell_quote(body) + " " +
         base_url() + "/start\n" + "curl " + base_url() + "/logs\n";
}

std::string ready_banner(pid_t service_pid, std::string_view demo_child) {
  std::string banner = "ZelvoraHelperService (pid " + std::to_string(service_pid) + ") is ready and listens on " +
                       base_url() + " (HTTP/1.1, and HTTP/2 with prior knowledge).\n" +
                       "Try it from another terminal: ping, start the demo child, read its log:\n";
  const std::string examples = curl_examples(demo_child);
  std::size_t start = 0;
  // Indents each command by two spaces. The examples end with a line feed, so find always
  // succeeds; without it, npos + 1 would wrap to 0 and start the loop over.
  while (start < examples.size()) {
    const std::size_t end = examples.find('\n', start);
    banner += "  " + examples.substr(start, end - start + 1);
    start = end + 1;
  }
  return banner + "Press Ctrl-C to stop the service; a child it started keeps running.\n";
}

}  // namespace zelvora
