// zelvora-helper-child: the program the service launches in its demo and its
// tests. It carries out its arguments as a list of actions, in order:
//
//   --stderr TEXT        write TEXT to standard error (escapes: \n \r \t \\ \xHH)
//   --stdout TEXT        write TEXT to standard output (same escapes)
//   --repeat N --stderr TEXT / --repeat N --stdout TEXT
//                        write TEXT N times
//   --sleep MS           sleep MS milliseconds
//   --pid-file PATH      write this process's id and a line feed to PATH
//   --print-args         write each argument after argv[0] on its own line
//                        to standard output, as "<length>:<bytes>"
//   --exit N             exit at once with status N
//   --sleep=MS, --stderr=TEXT
//                        the same as one word, for the service's single argument
//
// Anything else is written to standard error as "argument: <it>" followed by a
// line feed, so the service's single argument shows up in its log. With no
// actions the program writes "hello from the helper child" to standard error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#define zelvora_getpid _getpid
#else
#include <unistd.h>
#define zelvora_getpid getpid
#endif

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    switch (next) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x':
        if (i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
          out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

void write_all(std::FILE* stream, const std::string& bytes, unsigned long long times) {
  for (unsigned long long i = 0; i < times; ++i) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) std::exit(3);
  }
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The bytes written are the bytes given: no "\n" to "\r\n" translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (argc <= 1) {
    write_all(stderr, "hello from the helper child\n", 1);
    return 0;
  }
  unsigned long long repeat = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view action = argv[i];
    bool has_value = i + 1 < argc;
    if (action == "--repeat" && has_value) {
      repeat = std::strtoull(argv[++i], nullptr, 10);
      continue;
    }
    if (action.starts_with("--sleep=")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoll(argv[i] + 8, nullptr, 10)));
    } else if (action.starts_with("--stderr=")) {
      write_all(stderr, unescape(action.substr(9)), repeat);
    } else if (action == "--stderr" && has_value) {
      write_all(stderr, unescape(argv[++i]), repeat);
    } else if (action == "--stdout" && has_value) {
      write_all(stdout, unescape(argv[++i]), repeat);
    } else if (action == "--sleep" && has_value) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10)));
    } else if (action == "--pid-file" && has_value) {
      std::FILE* file = std::fopen(argv[++i], "w");
      if (file == nullptr) return 4;
      std::fprintf(file, "%ld\n", static_cast<long>(zelvora_getpid()));
      std::fclose(file);
    } else if (action == "--print-args") {
      for (int j = 1; j < argc; ++j) {
        std::string_view arg = argv[j];
        std::fprintf(stdout, "%zu:", arg.size());
        std::fwrite(arg.data(), 1, arg.size(), stdout);
        std::fputc('\n', stdout);
      }
      std::fflush(stdout);
    } else if (action == "--exit" && has_value) {
      std::fflush(nullptr);
      std::exit(std::atoi(argv[++i]));
    } else {
      write_all(stderr, "argument: " + std::string(action) + "\n", 1);
    }
    repeat = 1;
  }
  return 0;
}
