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
//   --spawn-sleeper MS   start a grandchild that shares the standard streams,
//                        sleeps MS milliseconds, writes "sleeper done" and a
//                        line feed to standard error and exits; go on at once
//   @PATH                read the actions from PATH, one per line (the
//                        service passes a single argument, so this is how a
//                        test gives a launched child a whole list of actions)
//
// Anything else is written to standard error as "argument: <it>" followed by a
// line feed, so the service's single argument shows up in its log. With no
// actions the program writes "hello from the helper child" to standard error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(_WIN32)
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

std::vector<std::string> read_action_file(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) std::exit(4);
  std::vector<std::string> actions;
  for (std::string line; std::getline(file, line);) actions.push_back(line);
  return actions;
}

// The grandchild inherits standard error, so it keeps the service's pipe open
// after this process has ended.
void spawn_sleeper(const char* self, const char* ms) {
#if defined(_WIN32)
  _spawnl(_P_NOWAIT, self, self, "--sleep", ms, "--stderr", "sleeper done\\n", nullptr);
#else
  (void)self;
  if (fork() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoll(ms, nullptr, 10)));
    write_all(stderr, "sleeper done\n", 1);
    _exit(0);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) {
    write_all(stderr, "hello from the helper child\n", 1);
    return 0;
  }
  std::vector<std::string> args(argv, argv + argc);
  if (argc == 2 && argv[1][0] == '@') {
    args.resize(1);
    for (auto& action : read_action_file(argv[1] + 1)) args.push_back(std::move(action));
  }
  unsigned long long repeat = 1;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view action = args[i];
    bool has_value = i + 1 < args.size();
    if (action == "--repeat" && has_value) {
      repeat = std::strtoull(args[++i].c_str(), nullptr, 10);
      continue;
    }
    if (action == "--stderr" && has_value) {
      write_all(stderr, unescape(args[++i]), repeat);
    } else if (action == "--stdout" && has_value) {
      write_all(stdout, unescape(args[++i]), repeat);
    } else if (action == "--sleep" && has_value) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoll(args[++i].c_str(), nullptr, 10)));
    } else if (action == "--spawn-sleeper" && has_value) {
      spawn_sleeper(argv[0], args[++i].c_str());
    } else if (action == "--pid-file" && has_value) {
      std::FILE* file = std::fopen(args[++i].c_str(), "w");
      if (file == nullptr) return 4;
      std::fprintf(file, "%ld\n", static_cast<long>(zelvora_getpid()));
      std::fclose(file);
    } else if (action == "--print-args") {
      for (std::size_t j = 1; j < args.size(); ++j) {
        std::string_view arg = args[j];
        std::fprintf(stdout, "%zu:", arg.size());
        std::fwrite(arg.data(), 1, arg.size(), stdout);
        std::fputc('\n', stdout);
      }
      std::fflush(stdout);
    } else if (action == "--exit" && has_value) {
      std::fflush(nullptr);
      std::exit(std::atoi(args[++i].c_str()));
    } else {
      write_all(stderr, "argument: " + std::string(action) + "\n", 1);
    }
    repeat = 1;
  }
  return 0;
}
