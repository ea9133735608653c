// The checked file on Linux: it is reached in this process's own mount
// namespace only, writers are held off while it is held but not for a whole
// hash, a file changed after a lease break is not run, and the fallback copy
// can neither be changed nor fail to run, nor take memory without bound.

#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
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
  platform::UniqueHandle copy = platform::posix::make_sealed_copy(source).file;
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

TEST(CheckedFile, RefusesPathsThroughMagicLinks) {
  // /proc/<pid>/root, cwd and fd/<n> lead into what another process sees: a
  // caller can mount what it likes there. Nothing reached through them is
  // judged, let alone opened.
  test::TempDir dir;
  const std::string program = dir.file("program");
  test::write_file(program, "abc", true);
  ASSERT_TRUE(platform::open_checked_file(program).has_value());
  const int held = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::symlink(("/proc/self/root" + program).c_str(), dir.file("via-root").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/cwd", dir.file("cwd").c_str()), 0);
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  const std::string paths[] = {
      "/proc/self/root" + program,
      "/proc/" + std::to_string(::getpid()) + "/root" + program,
      "/proc/thread-self/root" + program,
      "/proc/self/cwd/program",
      "/proc/self/fd/" + std::to_string(held),
      dir.file("via-root"),
      dir.file("cwd/program"),
  };
  for (const std::string& path : paths) EXPECT_FALSE(platform::open_checked_file(path).has_value()) << path;
  ASSERT_EQ(::chdir(previous), 0);
  ::close(held);
}

TEST(CheckedFile, AWriterStopsTheHashAndWaitsForOneReadNotForTheWholeHash) {
  // 8 GiB of holes: its hash takes seconds. A writer that comes while it runs
  // is let in once the next read is done, the check gives up, and the file
  // (readable by everyone) is refused without a digest: the hash never got
  // to its end.
  test::TempDir dir;
  const std::string path = dir.file("large");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
    ::close(fd);
  }
  const int reads = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(reads, 0);
  ASSERT_GE(::inotify_add_watch(reads, path.c_str(), IN_ACCESS), 0);

  const std::string accepted(64, '0');
  std::variant<platform::CheckedFile, std::string> result;
  std::thread check([&] { result = check_launch(path, accepted); });
  std::array<char, 4096> event;
  ASSERT_GT(::read(reads, event.data(), event.size()), 0) << "the hash never read";
  ::close(reads);

  const auto asked = std::chrono::steady_clock::now();
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits while the file is leased
  const auto held = std::chrono::steady_clock::now() - asked;
  check.join();
  ASSERT_GE(writer, 0);
  ::close(writer);
  RecordProperty("writer_held_microseconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(held).count()));
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), refusal_text("", accepted)) << "the hash ran to its end first";
}

TEST(CheckedFile, SealedCopiesShareOneBudget) {
  test::TempDir dir;
  const std::string path = dir.file("six");
  test::write_file(path, "abcdef");
  const platform::UniqueHandle source{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_TRUE(source.valid());

  platform::posix::CopyBudget budget(10);
  platform::posix::SealedCopy first = platform::posix::make_sealed_copy(source.get(), budget);
  ASSERT_TRUE(first.file.valid());
  EXPECT_EQ(budget.left(), 4U);
  errno = 0;
  EXPECT_FALSE(platform::posix::make_sealed_copy(source.get(), budget).file.valid()) << "past the budget";
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(budget.left(), 4U) << "a refused copy takes nothing";

  first = {};
  EXPECT_EQ(budget.left(), 10U) << "a released copy gives its share back";
  platform::posix::SealedCopy again = platform::posix::make_sealed_copy(source.get(), budget);
  ASSERT_TRUE(again.file.valid());
  EXPECT_EQ(file_digest(again.file.get()), test::sha256_of_file(path));

  // All starts share one budget of a bound that no file of a few such starts
  // may pass: a larger file is refused at once.
  EXPECT_EQ(platform::posix::CopyBudget::process_wide().left(), platform::posix::SEALED_COPY_BUDGET_BYTES);
  const std::string sparse = dir.file("large");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(platform::posix::SEALED_COPY_BUDGET_BYTES + 1)), 0);
    ::close(fd);
  }
  const platform::UniqueHandle large{::open(sparse.c_str(), O_RDONLY | O_CLOEXEC)};
  errno = 0;
  EXPECT_FALSE(platform::posix::make_sealed_copy(large.get()).file.valid());
  EXPECT_EQ(errno, EFBIG);
}

}  // namespace
}  // namespace zelvora
