// zelvora-helper-child: the demo program the packages install and the
// default build pins. It shows that a launch worked and nothing more: with no
// argument it writes "hello from the helper child" to standard error, and
// otherwise "argument: <it>" for each argument it was given (the service
// passes exactly one), each followed by a line feed. It reads no file, writes
// no file, starts no process and treats no argument as a command.
//
// The tests launch tools/test_child instead, which carries out actions.
// Single-threaded.

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The line ends as on Linux: no "\n" to "\r\n" translation.
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::string text;
  if (argc <= 1) text = "hello from the helper child\n";
  for (int i = 1; i < argc; ++i) text += std::string("argument: ") + argv[i] + "\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), stderr) == text.size();
  return written && std::fflush(stderr) == 0 ? 0 : 3;
}
