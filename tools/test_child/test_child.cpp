// zelvora-test-child: the program the tests launch (never installed: the
// packages ship the demo child, tools/helper_child, which acts on nothing).
// It carries out its arguments as a list of actions, in order:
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
//   --ignore-write-errors
//                        from here on go on after a failed write, as most
//                        programs do with standard error (without it a
//                        failed write ends the program with status 3)
//   --sleep=MS, --stderr=TEXT
//                        the same as one word, for the service's single argument
//   --spawn-sleeper MS   start a grandchild that shares the standard streams,
//                        sleeps MS milliseconds, writes "sleeper done" and a
//                        line feed to standard error and exits; go on at once
//   --empty-write        write zero bytes to standard error with one system
//                        call (a pipe reader on Windows then reads 0 bytes)
//   --list-fds           write "fds:" and each open descriptor number, in
//                        ascending order, space-separated, and a line feed to
//                        standard error (POSIX; nothing on Windows)
//   --tick MS            for ever: write "tick N" and a line feed to standard
//                        error every MS milliseconds, N counting from 1 (a
//                        child that keeps logging, for the restart tests)
//
// The service passes exactly one argument. An argument that starts with
// "actions:" is therefore split at spaces into the action list above (write
// \x20 for a space inside a value): "actions:--stderr a\n --sleep 500".
//
// Anything else is written to standard error as "argument: <it>" followed by a
// line feed, so the service's single argument shows up in its log. With no
// actions the program writes "hello from the helper child" to standard error.
// Single-threaded (a sleeper is a process of its own).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#define zelvora_getpid _getpid
#else
#include <dirent.h>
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
      default: out += '\\'; out += next;
    }
  }
  return out;
}

// One write of zero bytes to standard error: a reader must take it as
// nothing, not as the end of the stream.
void write_nothing_to_stderr() {
  std::fflush(stderr);
#if defined(_WIN32)
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "", 0, &written, nullptr);
#else
  if (::write(2, "", 0) != 0) std::exit(3);
#endif
}

// Set by --ignore-write-errors.
bool ignore_write_errors = false;

// Writes `bytes` `times` times, in blocks of about 64 KiB, so that output
// volume is limited by the reader rather than by one write per copy.
void write_all(std::FILE* stream, const std::string& bytes, unsigned long long times) {
  if (bytes.empty() || times == 0) return;
  const unsigned long long per_block = std::max<unsigned long long>(1, 65536 / bytes.size());
  std::string block;
  while (times > 0) {
    const unsigned long long copies = std::min(per_block, times);
    block.clear();
    for (unsigned long long i = 0; i < copies; ++i) block += bytes;
    if (std::fwrite(block.data(), 1, block.size(), stream) != block.size() && !ignore_write_errors) std::exit(3);
    std::fflush(stream);
    std::clearerr(stream);
    times -= copies;
  }
}

void list_descriptors() {
  std::string line = "fds:";
#if !defined(_WIN32)
  std::vector<long> open;
  if (DIR* directory = opendir("/proc/self/fd")) {
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      const long fd = std::strtol(entry->d_name, nullptr, 10);
      if (fd != own) open.push_back(fd);
    }
    closedir(directory);
  }
  std::sort(open.begin(), open.end());
  for (const long fd : open) {
    line += ' ';
    line += std::to_string(fd);
  }
#endif
  line += '\n';
  write_all(stderr, line, 1);
}

// The grandchild inherits standard error, so it keeps the service's pipe open
// after this process has ended.
void spawn_sleeper(const char* self, const char* ms) {
#if defined(_WIN32)
  // _spawnl joins its arguments with spaces and quotes none of them: the
  // space in the text is written as an escape, the program path is quoted.
  const std::string quoted_self = std::string("\"") + self + "\"";
  _spawnl(_P_NOWAIT, self, quoted_self.c_str(), "--sleep", ms, "--stderr=sleeper\\x20done\\n", nullptr);
#else
  (void)self;
  if (fork() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoll(ms, nullptr, 10)));
    write_all(stderr, "sleeper done\n", 1);
    _exit(0);
  }
#endif
}

[[noreturn]] void tick_for_ever(const char* ms) {
  const auto period = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
  for (unsigned long long n = 1;; ++n) {
    write_all(stderr, "tick " + std::to_string(n) + "\n", 1);
    std::this_thread::sleep_for(period);
  }
}

std::vector<std::string> split_actions(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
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
  std::vector<std::string> action_words;
  std::vector<char*> action_argv;
  if (argc == 2 && std::string_view(argv[1]).starts_with("actions:")) {
    action_words = split_actions(std::string_view(argv[1]).substr(8));
    action_argv.push_back(argv[0]);
    for (std::string& word : action_words) action_argv.push_back(word.data());
    action_argv.push_back(nullptr);
    argc = static_cast<int>(action_argv.size() - 1);
    argv = action_argv.data();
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
    } else if (action == "--spawn-sleeper" && has_value) {
      spawn_sleeper(argv[0], argv[++i]);
    } else if (action == "--empty-write") {
      write_nothing_to_stderr();
    } else if (action == "--list-fds") {
      list_descriptors();
    } else if (action == "--tick" && has_value) {
      tick_for_ever(argv[++i]);
    } else if (action == "--ignore-write-errors") {
      ignore_write_errors = true;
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
