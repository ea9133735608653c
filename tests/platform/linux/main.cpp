// Test entry. Besides running the tests, the program can play one part in a
// process of its own:
//   platform_linux_tests --launch-as-nobody PROGRAM ARG   (started as root)
//       a service running as user nobody, which gets no lease on a file it
//       does not own: checks, launches PROGRAM and writes what the child
//       wrote to standard error to its standard output.

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>

#include "hub/hub.hpp"
#include "hub/launch_error_text.hpp"
#include "hub/stderr_reader.hpp"

namespace {

constexpr unsigned NOBODY = 65534;

int launch_as_nobody(const char* program, const char* arg) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) return 3;
  std::optional<zelvora::platform::CheckedFile> file = zelvora::platform::open_checked_file(program);
  if (!file) return 4;
  // Without a lease the check works on a sealed copy.
  if (!file->sealed_copy) return 5;
  auto launched = zelvora::platform::launch_child(*file, arg);
  if (auto* error = std::get_if<zelvora::platform::LaunchError>(&launched)) {
    std::fprintf(stderr, "%s\n", zelvora::launch_error_text(*error).c_str());
    return 6;
  }
  zelvora::platform::ChildHandles child = std::get<zelvora::platform::ChildHandles>(std::move(launched));
  zelvora::LogBuffer log;
  zelvora::read_stderr_lines(std::move(child.stderr_read), log);
  zelvora::platform::terminate_and_wait(child.process.get());
  std::fputs(log.render().c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--launch-as-nobody") return launch_as_nobody(argv[2], argv[3]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
