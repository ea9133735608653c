// The checked file on Linux: writers are held off while it is held, a file
// changed after a lease break is not run, and the fallback copy can neither
// be changed nor fail to run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <variant>

#include "hub/launch_check.hpp"
#include "hub/launch_error_text.hpp"
#include "hub/stderr_reader.hpp"
#include "platform/linux/sealed_copy.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace zelvora {
namespace {

TEST(CheckedFile, HoldsWritersOffUntilItIsClosed) {
  test::TempDir dir;
  const std::string path = dir.file("program");
  test::write_file(path, "abc", true);
  std::optional<platform::CheckedFile> checked = platform::open_checked_file(path);
  ASSERT_TRUE(checked.has_value());

  // A writer that will not wait is told the file is busy (the lease). The
  // attempt also sends the lease-break signal, which must not end this process.
  errno = 0;
  EXPECT_EQ(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(file_digest(checked->file.get()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  checked.reset();
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(writer, 0) << "closing the checked file lets writers in";
  if (writer >= 0) ::close(writer);
}

TEST(CheckedFile, LaunchesWhileAWriterWaitsOnTheLease) {
  // A writer blocked on the lease already counts as open for writing, so the
  // kernel will not execute the file itself; the launch must still run the
  // checked content.
  test::TempDir dir;
  const std::string path = dir.file("program");
  test::copy_file(test::helper_child_path(), path);
  std::variant<platform::CheckedFile, std::string> checked =
      check_launch(path, test::sha256_of_file(test::helper_child_path()));
  ASSERT_TRUE(std::holds_alternative<platform::CheckedFile>(checked));
  platform::CheckedFile& program = std::get<platform::CheckedFile>(checked);

  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits until the check lets go
    if (fd >= 0) ::close(fd);
  });
  // The lease reads as being broken once the writer is waiting.
  EXPECT_TRUE(test::wait_until([&] { return ::fcntl(static_cast<int>(program.file.get()), F_GETLEASE) != F_RDLCK; }));

  auto launched = platform::launch_child(program, "despite the writer");
  program.file.reset();
  writer.join();
  ASSERT_TRUE(std::holds_alternative<platform::ChildHandles>(launched))
      << launch_error_text(std::get<platform::LaunchError>(launched));
  platform::ChildHandles child = std::get<platform::ChildHandles>(std::move(launched));
  LogBuffer log;
  read_stderr_lines(std::move(child.stderr_read), log);
  platform::terminate_and_wait(child.process.get());
  EXPECT_EQ(log.render(), "argument: despite the writer\n");
}

TEST(CheckedFile, WithoutALeaseTheCheckedCopyRuns) {
  // Only root can take the part of another user; the service's user is not
  // the owner of the file then, and gets no lease.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a part as user nobody";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string program = dir.file("program");
  test::copy_file(test::helper_child_path(), program);

  std::string self = "/proc/self/exe";
  std::string mode = "--launch-as-nobody";
  std::string arg = "from a sealed copy";
  char* argv[] = {self.data(), mode.data(), program.data(), arg.data(), nullptr};
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t part = 0;
  ASSERT_EQ(::posix_spawn(&part, self.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char chunk[256];
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;)
    output.append(chunk, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(part, &status, 0), part);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(output, "argument: from a sealed copy\n");
}

TEST(CheckedFile, AFileOnTmpfsReplacedAfterALeaseBreakDoesNotRun) {
  // Every file on tmpfs has seals to ask for; only the copy the check made
  // may count as unchangeable.
  test::TempDir dir("/dev/shm");
  const std::string path = dir.file("program");
  test::copy_file(test::helper_child_path(), path);
  auto checked = check_launch(path, test::sha256_of_file(test::helper_child_path()));
  ASSERT_TRUE(std::holds_alternative<platform::CheckedFile>(checked));
  platform::CheckedFile& program = std::get<platform::CheckedFile>(checked);
  ASSERT_FALSE(program.sealed_copy) << "the file itself is held by a lease";
  const int fd = static_cast<int>(program.file.get());

  std::thread writer([&] {
    const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);  // waits on the lease
    const std::string planted = "#!/bin/sh\necho planted >&2\n";
    if (out >= 0 && ::write(out, planted.data(), planted.size()) == static_cast<ssize_t>(planted.size())) ::close(out);
  });
  ASSERT_TRUE(test::wait_until([&] { return ::fcntl(fd, F_GETLEASE) != F_RDLCK; }));
  // What the kernel does once the lease-break time has passed: the writer is let in.
  ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_UNLCK), 0);
  writer.join();
  ASSERT_EQ(test::read_file(path), "#!/bin/sh\necho planted >&2\n");

  auto launched = platform::launch_child(program, "x");
  if (auto* child = std::get_if<platform::ChildHandles>(&launched)) {
    LogBuffer log;
    read_stderr_lines(std::move(child->stderr_read), log);
    platform::terminate_and_wait(child->process.get());
    FAIL() << "ran: " << log.render();
  }
  EXPECT_EQ(launch_error_text(std::get<platform::LaunchError>(launched)), platform::describe_os_error({ETXTBSY}));
}

TEST(CheckedFile, SealedCopyIsImmutableAndRuns) {
  const int source = ::open(test::helper_child_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  platform::UniqueHandle copy = platform::posix::make_sealed_copy(source);
  ::close(source);
  ASSERT_TRUE(copy.valid());

  const char byte = 'x';
  EXPECT_EQ(::pwrite(static_cast<int>(copy.get()), &byte, 1, 0), -1);
  EXPECT_EQ(::ftruncate(static_cast<int>(copy.get()), 0), -1);

  platform::CheckedFile program{std::move(copy), test::helper_child_path()};
  program.sealed_copy = platform::identify_file(program.file.get());
  auto launched = platform::launch_child(program, "from the copy");
  ASSERT_TRUE(std::holds_alternative<platform::ChildHandles>(launched))
      << launch_error_text(std::get<platform::LaunchError>(launched));
  EXPECT_EQ(file_digest(program.file.get()), test::sha256_of_file(test::helper_child_path()));
  platform::ChildHandles child = std::get<platform::ChildHandles>(std::move(launched));
  LogBuffer log;
  read_stderr_lines(std::move(child.stderr_read), log);
  platform::terminate_and_wait(child.process.get());
  EXPECT_EQ(log.render(), "argument: from the copy\n");
}

}  // namespace
}  // namespace zelvora
