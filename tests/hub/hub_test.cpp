// Hub::start and Hub::stop with the real helper child.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

// Runs a hub against real processes and judges it from outside: by /proc, by pid files the child
// writes, and by the rendered log. The fixture copies the helper program into a temporary
// directory and gives the hub that program's digest, so a start of the copy is accepted. Most
// tests start a child that reports a marker and sleeps, wait for the marker, then stop, replace or
// refuse and look at what is left. Output arrives asynchronously, so log checks after a start poll
// instead of reading once.
extern char** environ;

namespace zelvora {
namespace {

using test::TempDir;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The state letter in /proc/<pid>/stat: R, S, Z...
char process_state(long pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the
  // search runs from the end. In "42 (helper child) S 1" the state is two characters after the
  // last parenthesis. Text too short for that gives '?'.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The nice value in /proc/<pid>/stat (the 19th field).
int nice_of(long pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // The text after the parenthesis begins at field 3, so the count starts there; the loop stops
  // after reading field 19, which is then left in field.
  for (int number = 3; number <= 19 && fields >> field; ++number) {
  }
  return std::stoi(field);
}

class HubTest : public testing::Test {
 protected:
  HubTest() { test::copy_file(test::helper_child_path(), program_); }
  // Ends a child that a failed test left sleeping, while the temporary directory still exists.
  ~HubTest() override { hub_.stop(); }

  bool wait_for_log(const std::string& part) {
    return test::wait_until([&] { return contains(hub_.render_logs(), part); });
  }
  // Starts a helper child that writes its pid and `marker`, then sleeps.
  long start_sleeper(const std::string& name, const std::string& marker) {
    // The returned pid comes from the child's own file, not from the hub, so tests can check the
    // hub's work independently. Waiting for the marker first means the child is known to be
    // running and its line is already in the log.
    const std::string pid_file = dir_.file(name + ".pid");
    EXPECT_EQ(hub_.start(program_, "actions:--pid-file " + pid_file + " --stderr " + marker + "\\n --sleep 600000"),
              "");
    EXPECT_TRUE(wait_for_log(marker + "\n"));
    return test::wait_for_pid_file(pid_file);
  }

  // Order matters: program_ is built from dir_, and members are destroyed in reverse, so the hub
  // goes before the directory does.
  TempDir dir_;
  std::string program_ = dir_.file("helper child");
  Hub hub_{test::sha256_of_file(test::helper_child_path())};
};

TEST_F(HubTest, StopWithoutAChildIsHarmless) {
  EXPECT_EQ(hub_.stop(), "");
  EXPECT_EQ(hub_.stop(), "");
  EXPECT_EQ(hub_.render_logs(), "");
}

TEST_F(HubTest, StopEndsTheRunningChildAndKeepsItsLines) {
  const long pid = start_sleeper("child", "ready");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::process_exists(pid));
  EXPECT_EQ(hub_.stop(), "");
  EXPECT_FALSE(test::process_exists(pid)) << "stop returns after the child has ended and been reaped";
  EXPECT_EQ(hub_.render_logs(), "ready\n");
  EXPECT_EQ(hub_.stop(), "");
}

TEST_F(HubTest, AChildThatEndedStaysHeldUntilStop) {
  const std::string pid_file = dir_.file("quick.pid");
  // Without --sleep the child ends by itself right after its output.
  EXPECT_EQ(hub_.start(program_, "actions:--pid-file " + pid_file + " --stderr done\\n"), "");
  const long pid = test::wait_for_pid_file(pid_file);
  // State Z is a process that has ended but has not been waited for; its id stays reserved until
  // then.
  ASSERT_TRUE(test::wait_until([&] { return process_state(pid) == 'Z'; })) << "held, not reaped, until stop";
  EXPECT_EQ(hub_.stop(), "");
  EXPECT_FALSE(test::process_exists(pid));
  EXPECT_TRUE(wait_for_log("done\n"));
}

TEST_F(HubTest, AnAcceptedStartReplacesTheHeldChild) {
  const long first = start_sleeper("first", "first-ready");
  const long second = start_sleeper("second", "second-ready");
  EXPECT_FALSE(test::process_exists(first)) << "the old child ends before the new one is launched";
  EXPECT_TRUE(test::process_exists(second));
  // Each entry ends in a newline and entries are joined by one more, hence the empty line between
  // the two children's output. The first child's line survives its replacement.
  EXPECT_EQ(hub_.render_logs(), "first-ready\n\nsecond-ready\n");
  EXPECT_EQ(hub_.stop(), "");
  EXPECT_FALSE(test::process_exists(second));
}

TEST_F(HubTest, ARefusedStartLeavesTheHeldChildAndTheLogAlone) {
  const long pid = start_sleeper("child", "ready");
  const std::string other = dir_.file("other");
  test::write_file(other, "abc", true);
  // Taken after the marker has arrived, so a later difference could only come from the refused
  // starts.
  const std::string before = hub_.render_logs();
  // The digest is that of the three bytes "abc". The missing file below yields the same sentence
  // with an empty digest.
  EXPECT_EQ(hub_.start(other, ""),
            "The SHA256 hash of the program requesting execution is: "
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad. The helper program only allows "
            "execution of applications with the SHA256 hash: " +
                test::sha256_of_file(program_) + ".");
  EXPECT_EQ(hub_.start(dir_.file("missing"), ""),
            "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
            "applications with the SHA256 hash: " +
                test::sha256_of_file(program_) + ".");
  EXPECT_TRUE(test::process_exists(pid));
  EXPECT_EQ(hub_.render_logs(), before);
}

TEST_F(HubTest, ArgumentsReachTheChildUnchanged) {
  // The rows cover what quoting or splitting would damage: no text at all, blanks, quotes,
  // trailing backslashes and multi-byte UTF-8. The "--sleep" row looks like an option of the
  // helper but must come back as a plain argument.
  const std::string args[] = {
      "",
      "two words",
      "tab\there",
      "\"quoted\" and 'single'",
      "trailing backslash\\",
      "back\\\\slashes\\\" mixed \\",
      "--sleep",
      "caf\xc3\xa9 \xf0\x9f\x98\x80",
  };
  for (const std::string& arg : args) {
    // A new hub for each row starts with an empty log, so the whole text can be compared, not just
    // searched.
    Hub hub(test::sha256_of_file(program_));
    EXPECT_EQ(hub.start(program_, arg), "");
    EXPECT_TRUE(test::wait_until([&] { return hub.render_logs() == "argument: " + arg + "\n"; }))
        << testing::PrintToString(arg) << " gave " << testing::PrintToString(hub.render_logs());
    hub.stop();
  }
}

TEST_F(HubTest, LaunchFailuresAreReturnedAndLogged) {
  // A script launches like any program; once it is no longer executable its
  // launch fails, after the running copy was stopped.
  const std::string script = dir_.file("launcher.sh");
  // The single quotes are needed because the helper's path contains a space. exec replaces the
  // shell, so the pid in the file is that of the process the hub launched.
  test::write_file(script, "#!/bin/sh\nexec '" + program_ + "' \"$1\"\n", true);
  Hub hub(test::sha256_of_file(script));
  const std::string pid_file = dir_.file("script.pid");
  ASSERT_EQ(hub.start(script, "actions:--pid-file " + pid_file + " --stderr script-ran\\n --sleep 600000"), "");
  const long pid = test::wait_for_pid_file(pid_file);
  ASSERT_TRUE(test::wait_until([&] { return hub.render_logs() == "script-ran\n"; }));

  // The file stays readable and its bytes are the same, so the digest check still passes and only
  // the launch itself can fail.
  ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
  EXPECT_EQ(hub.start(script, "x"), "Permission denied (os error 13)");
  EXPECT_FALSE(test::process_exists(pid)) << "an accepted start stops the held child before it launches";
  EXPECT_EQ(hub.render_logs(), "script-ran\n\nPermission denied (os error 13)\n");
  EXPECT_EQ(hub.stop(), "");

  const std::string garbage = dir_.file("garbage");
  // It is executable and its digest matches, but it has neither a known binary format nor a "#!"
  // line, so the kernel refuses it.
  test::write_file(garbage, "this is not a program\n", true);
  Hub garbage_hub(test::sha256_of_file(garbage));
  EXPECT_EQ(garbage_hub.start(garbage, ""), "Exec format error (os error 8)");
  EXPECT_EQ(garbage_hub.render_logs(), "Exec format error (os error 8)\n");

  // The length is given because a plain literal would end at the NUL. Program arguments are
  // NUL-terminated, so such text cannot be passed whole.
  EXPECT_EQ(hub_.start(program_, std::string("a\0b", 3)), "nul byte found in provided data");
  EXPECT_EQ(hub_.render_logs(), "nul byte found in provided data\n");
}

TEST_F(HubTest, TheChildInheritsNoOtherDescriptor) {
  // One descriptor opened the careless way, without close-on-exec.
  const int careless = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(careless, 0);
  EXPECT_EQ(hub_.start(program_, "--list-fds"), "");
  ASSERT_TRUE(wait_for_log("fds:"));
  ::close(careless);

  // Skips the four characters of "fds:"; the loop below then reads numbers until the text runs
  // out.
  std::istringstream listed(hub_.render_logs().substr(4));
  std::set<int> descriptors;
  for (int fd = 0; listed >> fd;) descriptors.insert(fd);
  EXPECT_TRUE(descriptors.count(2)) << "standard error is the pipe";
  for (const int fd : descriptors) EXPECT_LE(fd, 2) << "descriptor " << fd << " leaked into the child";
}

// The check hashes at a lowered priority; the child must not inherit it.
TEST_F(HubTest, TheChildRunsAtTheLaunchingThreadsPriority) {
  // getpriority can return -1 as a real priority, so only errno tells a failure apart, and it must
  // be cleared first.
  errno = 0;
  // On Linux the nice value belongs to a thread, so the id of the thread that calls start is used.
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  const long pid = start_sleeper("priority", "running");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(nice_of(pid), own);
}

TEST_F(HubTest, TheProgramThatRunsIsTheOneThatWasChecked) {
  // While starts run, another thread keeps swapping the path between the
  // accepted program and an impostor (renames and in-place rewrites). Every
  // accepted start must run the accepted program: its line must appear, and
  // the impostor's never.
  const std::string impostor = dir_.file("impostor");
  test::write_file(impostor, "#!/bin/sh\necho IMPOSTOR >&2\n", true);
  // The racer overwrites program_, so the good bytes are kept in a file of their own. That file is
  // only ever copied, never linked, so the in-place rewrite cannot reach it.
  const std::string genuine = dir_.file("genuine");
  test::copy_file(program_, genuine);
  // Read before the race begins, because the racer links the impostor itself to the path and then
  // truncates it there.
  const std::string impostor_bytes = test::read_file(impostor);

  std::atomic<bool> racing{true};
  std::thread racer([&] {
    const std::string staged = dir_.file("staged");
    while (racing) {
      // The impostor renamed over the path...
      ::link(impostor.c_str(), staged.c_str());
      ::rename(staged.c_str(), program_.c_str());
      // ...rewritten in place (the open waits while a check holds the file)...
      const int fd = ::open(program_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      // A failed open only skips the rewrite for this round; the renames alone keep the race
      // going.
      if (fd >= 0) {
        (void)!::write(fd, impostor_bytes.data(), impostor_bytes.size());
        ::close(fd);
      }
      // ...and a fresh copy of the genuine program renamed over it, left
      // there a moment so that some starts get through.
      test::copy_file(genuine, staged);
      ::rename(staged.c_str(), program_.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  constexpr int WANTED = 10;
  int accepted = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Refused starts are expected, so the loop counts accepted ones and the deadline keeps it from
  // running forever.
  for (int attempt = 0; accepted < WANTED && std::chrono::steady_clock::now() < give_up; ++attempt) {
    // A marker unique to the attempt ties the log line to this start. The newline in the search
    // matters too: without it "run-1" would also be found in "run-10".
    const std::string marker = "run-" + std::to_string(attempt);
    const std::string result = hub_.start(program_, marker);
    if (!result.empty()) {
      // A refusal for a wrong digest is part of the race. Another error, such as a failed launch
      // of a file that passed the check, fails the test.
      EXPECT_TRUE(contains(result, "The SHA256 hash of the program requesting execution is: ")) << result;
      continue;
    }
    ++accepted;
    EXPECT_TRUE(wait_for_log("argument: " + marker + "\n")) << "the accepted program did not run";
    EXPECT_FALSE(contains(hub_.render_logs(), "IMPOSTOR"));
  }
  // Must come before the join, since the racer loops until it sees this.
  racing = false;
  racer.join();
  hub_.stop();
  EXPECT_FALSE(contains(hub_.render_logs(), "IMPOSTOR"));
  EXPECT_EQ(accepted, WANTED) << "the race hardly ever let a start through";
}

TEST_F(HubTest, ConcurrentStartsStopsAndRendersLeakNothing) {
  // Taken before the callers run, as the level the count has to return to at the end.
  const int descriptors_before = test::open_descriptor_count();
  const std::string refused = dir_.file("refused");
  test::write_file(refused, "not it", true);

  constexpr int CALLERS = 6;
  std::vector<std::thread> callers;
  callers.reserve(CALLERS);
  for (int t = 0; t < CALLERS; ++t) {
    callers.emplace_back([&, t] {
      // Fixed seeds give each caller the same sequence of choices in every run. Adding 1 matters:
      // this generator treats seed 0 as 1, so callers 0 and 1 would otherwise make the same
      // choices.
      std::minstd_rand random(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < 25; ++i) {
        switch (random() % 4) {
          case 0: hub_.start(program_, "actions:--stderr started\\n --sleep 600000"); break;
          case 1: hub_.start(refused, ""); break;
          case 2: hub_.stop(); break;
          default: (void)hub_.render_logs(); break;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  // Whatever the last accepted start left behind is stopped here, so a child found below is one
  // the hub lost track of.
  EXPECT_EQ(hub_.stop(), "");

  siginfo_t info{};
  errno = 0;
  // With WNOHANG a child that is still running gives 0, and one that has ended is reported. Only
  // -1 with ECHILD means this process has no children, and WNOWAIT leaves a found one unreaped.
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "a child is left, running or unreaped";
  EXPECT_EQ(errno, ECHILD);
  // Polled, so that a descriptor closed shortly after stop returns is not counted as a leak.
  EXPECT_TRUE(test::wait_until([&] { return test::open_descriptor_count() == descriptors_before; }))
      << test::open_descriptor_count() << " descriptors open, " << descriptors_before << " before";
}

TEST_F(HubTest, TheChildOutlivesTheService) {
  // A second copy of this test program plays the service: it starts a child
  // and exits without stopping it.
  const std::string pid_file = dir_.file("orphan.pid");
  // The link is resolved in the spawned process before it becomes a new program, when it still
  // points to this test's executable.
  std::string self = "/proc/self/exe";
  std::string mode = "--launch-and-exit";
  std::string arg = "actions:--pid-file " + pid_file + " --sleep 600000";
  char* argv[] = {self.data(), mode.data(), program_.data(), arg.data(), nullptr};
  pid_t service = 0;
  ASSERT_EQ(::posix_spawn(&service, self.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // The service must have exited before the child is looked at, or its survival would prove
  // nothing.
  ASSERT_EQ(::waitpid(service, &status, 0), service);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const long orphan = test::wait_for_pid_file(pid_file);
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(test::process_exists(orphan)) << "the child ended with the service";
  // The orphan is not a child of this process and no hub here holds it, so it has to be killed by
  // hand or it would sleep on for ten minutes.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, orphan, 0));
  if (pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
    ::close(pidfd);
  }
}

TEST(ProcessWideHub, LaunchesTheBuiltInAcceptedProgram) {
  // The process-wide hub takes no digest from the test, so this can only run where the built-in
  // digest matches the helper.
  if (test::sha256_of_file(test::helper_child_path()) != accepted_digest) {
    GTEST_SKIP() << "this build accepts a different program";
  }
  Hub& hub = Hub::instance();
  EXPECT_EQ(&hub, &Hub::instance());
  EXPECT_EQ(hub.start(test::helper_child_path(), "from the process-wide hub"), "");
  EXPECT_TRUE(test::wait_until([&] { return contains(hub.render_logs(), "argument: from the process-wide hub\n"); }));
  // This hub is not part of a fixture, so the test stops the child itself.
  EXPECT_EQ(hub.stop(), "");
}

}  // namespace
}  // namespace zelvora
