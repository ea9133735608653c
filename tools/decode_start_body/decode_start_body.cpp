// decode-start-body: runs the start body decoder on bodies read from
// standard input and prints one line per body:
//   OK<TAB><path><TAB><arg>   path and arg as JSON string literals
//   ERR<TAB><error text>
//
//   decode-start-body           one body: all of standard input
//   decode-start-body --batch   records: a decimal byte count, a line feed,
//                               then that many bytes; one line per record
//
// Exit status 0 when every body was decoded or refused, 2 on a usage or
// framing error (with a message on standard error). Single-threaded.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include "start_body/start_params.hpp"
#include "text/json_string.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

void append_result(std::string& out, std::string_view body) {
  auto result = zelvora::decode_start_params(body);
  if (const auto* params = std::get_if<zelvora::StartParams>(&result)) {
    out += "OK\t";
    zelvora::text::append_json_string(out, params->path);
    out += '\t';
    zelvora::text::append_json_string(out, params->arg);
  } else {
    out += "ERR\t";
    out += std::get<std::string>(result);
  }
  out += '\n';
}

int run_batch(std::string_view input, std::string& out) {
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t line_end = input.find('\n', at);
    if (line_end == std::string_view::npos) {
      std::cerr << "decode-start-body: record header without a line feed at byte " << at << '\n';
      return 2;
    }
    const std::string_view count_text = input.substr(at, line_end - at);
    std::size_t count = 0;
    bool valid = !count_text.empty() && count_text.size() <= 18;
    for (const char c : count_text) {
      if (c < '0' || c > '9')
        valid = false;
      else
        count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!valid) {
      std::cerr << "decode-start-body: bad byte count at byte " << at << '\n';
      return 2;
    }
    at = line_end + 1;
    if (input.size() - at < count) {
      std::cerr << "decode-start-body: record of " << count << " bytes is cut short\n";
      return 2;
    }
    append_result(out, input.substr(at, count));
    at += count;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool batch = argc == 2 && std::string_view(argv[1]) == "--batch";
  if (argc > 2 || (argc == 2 && !batch)) {
    std::cerr << "usage: decode-start-body [--batch] < input\n";
    return 2;
  }
#ifdef _WIN32
  // Bodies are bytes: no line-ending translation on either stream.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::ios::sync_with_stdio(false);
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  std::string out;
  int status = 0;
  if (batch) {
    status = run_batch(input, out);
  } else {
    append_result(out, input);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return status;
}
