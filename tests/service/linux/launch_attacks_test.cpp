// Attacks on the launch path, made the way any local user can make them: a
// process of user nobody (uid 65534) asks the service, which runs as root in
// this test, to start a file the user prepared. Each attack must fail, and a
// file the service refuses by where it lies or what it is must never have
// been opened for reading (inotify sees every open but an O_PATH look).
//
// Needs root, to play the service and to become nobody; skips otherwise.

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "control/test_server.hpp"
#include "hub/hub.hpp"
#include "support/client_as.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace zelvora {
namespace {

constexpr uid_t NOBODY = 65534;

std::string refusal(std::string_view computed, std::string_view accepted) {
  return "The SHA256 hash of the program requesting execution is: " + std::string(computed) +
         ". The helper program only allows execution of applications with the SHA256 hash: " + std::string(accepted) +
         ".";
}

// Becomes user nobody in a forked child; false when that fails.
bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0; }

// POST /start {"path": path, "arg": arg} from a process of user nobody, over
// HTTP/1.1 with Connection: close. Neither text may hold a double quote or a
// backslash.
test::RawReply start_as_nobody(std::uint16_t port, const std::string& path, const std::string& arg = "x") {
  return test::http1_request_as(NOBODY, NOBODY, port, "POST", "/start",
                                "{\"path\": \"" + path + "\", \"arg\": \"" + arg + "\"}");
}

// Records whether anything opens `path` (IN_OPEN), from now on.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() { ::close(fd_); }
  bool watching() const { return watching_; }
  // Whether an open happened since the watch began.
  bool opened() const {
    std::array<char, 4096> events;
    return ::read(fd_, events.data(), events.size()) > 0;
  }

 private:
  int fd_;
  bool watching_ = false;
};

// A process of user nobody in a user and mount namespace of its own, in
// which it has bind-mounted `folder` onto itself: what the service finds
// under /proc/<its pid>/root is what this process chose to mount there.
class NamespaceOfNobody {
 public:
  explicit NamespaceOfNobody(const std::string& folder) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold_[1]);
      char outcome = 'u';
      if (become_nobody()) {
        outcome = 'n';
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
          outcome = 'm';
          if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0)
            outcome = 'r';
        }
      }
      if (::write(ready[1], &outcome, 1) != 1) ::_exit(3);
      char byte = 0;
      [[maybe_unused]] const ssize_t ignored = ::read(hold_[0], &byte, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold_[0]);
    if (pid_ < 0 || ::read(ready[0], &outcome_, 1) != 1) outcome_ = 'f';
    ::close(ready[0]);
  }
  NamespaceOfNobody(const NamespaceOfNobody&) = delete;
  NamespaceOfNobody& operator=(const NamespaceOfNobody&) = delete;
  ~NamespaceOfNobody() {
    ::close(hold_[1]);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

  // Empty when the namespace and its mount are in place, else why not.
  std::string problem() const {
    switch (outcome_) {
      case 'r': return "";
      case 'n': return "this kernel lets no unprivileged user make a user namespace";
      case 'm': return "the user namespace may not mount";
      default: return "cannot become user nobody";
    }
  }
  // `path` as seen through this process's root.
  std::string through_root(const std::string& path) const { return "/proc/" + std::to_string(pid_) + "/root" + path; }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  char outcome_ = 'f';
};

class LaunchAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to play the service and to become user nobody";
    ASSERT_EQ(::mkdir(user_dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(user_dir_.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
  }

  // A folder at `path` of `owner`'s with `mode`.
  static std::string folder(const std::string& path, mode_t mode, uid_t owner = 0) {
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }

  // A file of `owner` with `content` and `mode`.
  static std::string place(const std::string& path, std::string_view content, mode_t mode, uid_t owner) {
    test::write_file(path, content);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
  }
  static std::string place_copy_of_child(const std::string& path, uid_t owner) {
    return place(path, test::read_file(test::helper_child_path()), 0755, owner);
  }

  // Asks, as nobody, to start `path` with `hub` serving; the reply's body.
  static std::string start(Hub& hub, const std::string& path) {
    testing::TestServer server(hub);
    const test::RawReply reply = start_as_nobody(server.port(), path);
    EXPECT_EQ(reply.status, 200);
    return reply.body;
  }

  // Expects `path` refused with an empty digest and never opened for reading
  // (so never leased, and nothing it holds was let go).
  void expect_refused_unopened(Hub& hub, const std::string& path, std::string_view accepted) {
    OpenWatch watch(path);
    ASSERT_TRUE(watch.watching());
    EXPECT_EQ(start(hub, path), refusal("", accepted)) << path;
    EXPECT_FALSE(watch.opened()) << path << " was opened";
  }

  test::TempDir dir_;                               // root's own, 0755
  const std::string user_dir_ = dir_.file("user");  // nobody's own folder
  const std::string bin_ = dir_.file("bin");        // root's, 0755: a place where a program may lie
  const std::string pinned_ = test::sha256_of_file(test::helper_child_path());
  Hub hub_{pinned_};
};

// A copy of the pinned program in a folder of the user's: a library put
// beside it would be loaded through $ORIGIN with the service's rights. So is
// the copy of a file that the user owns anywhere.
TEST_F(LaunchAttack, ThePinnedProgramRunsOnlyFromWhereOnlyRootCanChangeIt) {
  const std::string trusted = place_copy_of_child(bin_ + "/child", 0);
  EXPECT_EQ(start(hub_, trusted), "") << "the same bytes from root's folder are launched";
  EXPECT_TRUE(test::wait_until([&] { return hub_.render_logs() == "argument: x\n"; }));
  hub_.stop();

  expect_refused_unopened(hub_, place_copy_of_child(user_dir_ + "/child", NOBODY), pinned_);
  expect_refused_unopened(hub_, place_copy_of_child(user_dir_ + "/roots-child", 0), pinned_);
  const std::string other_bin = folder(dir_.file("other-bin"), 0755);
  expect_refused_unopened(hub_, place_copy_of_child(other_bin + "/users-child", NOBODY), pinned_);
  EXPECT_EQ(hub_.render_logs(), "argument: x\n") << "only the trusted copy ran";
}

// A pinned script in the user's folder could be rewritten while it runs.
TEST_F(LaunchAttack, APinnedScriptInAUserFolderIsRefused) {
  const std::string script = "#!/bin/sh\necho script ran >&2\n";
  const std::string in_user_dir = place(user_dir_ + "/script", script, 0755, NOBODY);
  Hub script_hub(test::sha256_of_file(in_user_dir));
  expect_refused_unopened(script_hub, in_user_dir, test::sha256_of_file(in_user_dir));
  EXPECT_EQ(script_hub.render_logs(), "");
}

// The refusal names the digest only of a file every local user can read;
// a root-only file and a missing one get the same answer.
TEST_F(LaunchAttack, TheRefusalRevealsNothingOfAFileTheUserCannotRead) {
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string closed_dir = dir_.file("closed");
  ASSERT_EQ(::mkdir(closed_dir.c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string computed;
  };
  const Case cases[] = {
      {place(bin_ + "/readable", "abc", 0644, 0), abc_digest},
      {place(bin_ + "/root-only", "abc", 0600, 0), ""},
      {place(closed_dir + "/readable-in-closed-folder", "abc", 0644, 0), ""},
      {dir_.file("missing"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(start(hub_, c.path), refusal(c.computed, pinned_)) << c.path;
}

TEST_F(LaunchAttack, AFifoIsNeverOpenedAndItsBlockedWriterStaysBlocked) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0622), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0622), 0);  // nobody may write to it
  int released[2];
  ASSERT_EQ(::pipe2(released, O_CLOEXEC), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    if (!become_nobody()) ::_exit(3);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // blocks until a reader comes
    ::_exit(fd >= 0 && ::write(released[1], "r", 1) == 1 ? 0 : 4);
  }
  ::close(released[1]);
  // Wait until the writer sits in its open.
  const std::string writer_syscall = "/proc/" + std::to_string(writer) + "/syscall";
  ASSERT_TRUE(
      test::wait_until([&] { return test::read_file(writer_syscall).starts_with(std::to_string(SYS_openat) + " "); }));
  OpenWatch watch(fifo);
  ASSERT_TRUE(watch.watching());

  EXPECT_EQ(start(hub_, fifo), refusal("", pinned_));
  EXPECT_FALSE(watch.opened()) << "the service opened the FIFO";
  EXPECT_TRUE(test::read_file(writer_syscall).starts_with(std::to_string(SYS_openat) + " ")) << "the writer was let go";

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
  char byte = 0;
  EXPECT_EQ(::read(released[0], &byte, 1), 1);
  ::close(reader);
  ::close(released[0]);
  int status = 0;
  ::waitpid(writer, &status, 0);
}

// The user makes a user and mount namespace, bind-mounts root's program
// folder onto itself there and names the program through its own
// /proc/<pid>/root: a program reached that way would run from the user's
// mount, which the user may move away while the service opens it, and its
// $ORIGIN would then point into a folder of the user's. Nothing reached
// through another process's root, cwd or descriptors is judged or opened;
// a link of the user's that leads there neither.
TEST_F(LaunchAttack, AProgramNamedThroughTheCallersMountNamespaceIsRefused) {
  const std::string trusted = place_copy_of_child(bin_ + "/child", 0);
  NamespaceOfNobody user_namespace(bin_);
  if (!user_namespace.problem().empty()) GTEST_SKIP() << user_namespace.problem();
  const std::string link = user_dir_ + "/through-root";
  ASSERT_EQ(::symlink(user_namespace.through_root(trusted).c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), NOBODY, NOBODY), 0);

  expect_refused_unopened(hub_, user_namespace.through_root(trusted), pinned_);
  expect_refused_unopened(hub_, link, pinned_);
  EXPECT_EQ(hub_.render_logs(), "");
  EXPECT_EQ(start(hub_, trusted), "") << "named in the service's own namespace, the program runs";
  hub_.stop();
}

// A link in the user's folder to the genuine program launches it, but the
// program's argv[0] is the path the service judged, never the user's text.
TEST_F(LaunchAttack, TheProgramsArgv0IsTheJudgedPathNotTheCallersLink) {
  const std::string trusted = place_copy_of_child(bin_ + "/child", 0);
  const std::string link = user_dir_ + "/alias";
  ASSERT_EQ(::symlink(trusted.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), NOBODY, NOBODY), 0);
  const std::string pid_file = dir_.file("child.pid");

  testing::TestServer server(hub_);
  const test::RawReply reply =
      start_as_nobody(server.port(), link, "actions:--pid-file " + pid_file + " --sleep 60000");
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(reply.body, "");
  const long pid = test::wait_for_pid_file(pid_file);
  const std::string command_line = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  hub_.stop();
  EXPECT_EQ(command_line.substr(0, command_line.find('\0')), trusted);
}

// Everything beside the program and the folder that holds the program's
// folder count: the loader finds libraries there ($ORIGIN, $ORIGIN/../lib).
TEST_F(LaunchAttack, ProgramsBesideOrBelowWhatTheUserCanChangeAreRefused) {
  const std::string beside = folder(dir_.file("beside"), 0755);
  place_copy_of_child(beside + "/child", 0);
  place(beside + "/libplanted.so", "planted", 0755, NOBODY);

  const std::string sticky = folder(dir_.file("sticky"), 01777);
  const std::string app = folder(sticky + "/app", 0755);

  const std::string nobodys_sticky = folder(dir_.file("nobodys-sticky"), 01777, NOBODY);
  const std::string deep = folder(folder(nobodys_sticky + "/app", 0755) + "/bin", 0755);

  for (const std::string& program :
       {beside + "/child", place_copy_of_child(app + "/child", 0), place_copy_of_child(deep + "/child", 0)}) {
    expect_refused_unopened(hub_, program, pinned_);
  }
  EXPECT_EQ(hub_.render_logs(), "");
}

}  // namespace
}  // namespace zelvora
