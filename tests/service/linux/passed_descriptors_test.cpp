// Taking the descriptors systemd passes: the variables' rules as a table, and
// the real take in a forked child whose descriptors 3 and 4 are set up as
// systemd leaves them (open, inheritable).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "service/linux/passed_descriptors.hpp"

namespace zelvora::service {
namespace {

using Names = std::vector<std::string>;
// The parser is given this as its own process ID, so the table doesn't depend on the real one:
// "4242" is addressed to us and "4243" to another process.
constexpr pid_t SELF = 4242;

TEST(PassedDescriptorVariables, FollowTheListenRules) {
  struct Case {
    const char* what;
    PassedDescriptorVariables variables;
    std::variant<Names, std::string> expected;  // the names, or a part of the error text
  };
  // The order of the checks shows in the rows. A foreign LISTEN_PID ends the matter before the
  // count is read, so "4243" with "two" yields no names and no error. With the first descriptor at
  // 3, a count of 2147483645 gives 3 + 2147483645 = 2147483648, one more than an int holds. An
  // empty LISTEN_FDNAMES counts as 0 names, which suits a count of 0 but not of 1. "a::b" has 3
  // parts for a count of 3, so the empty part is what gets it refused.
  const Case cases[] = {
      {"none set", {}, Names{}},
      {"LISTEN_PID missing", {std::nullopt, "1", "control"}, Names{}},
      {"LISTEN_FDS missing", {"4242", std::nullopt, std::nullopt}, Names{}},
      {"another process's", {"4243", "2", "control:extra"}, Names{}},
      {"another process's, malformed count", {"4243", "two", std::nullopt}, Names{}},
      {"no names", {"4242", "2", std::nullopt}, Names{"unknown", "unknown"}},
      {"named", {"4242", "2", "control:control6"}, Names{"control", "control6"}},
      {"zero", {"4242", "0", std::nullopt}, Names{}},
      {"zero, empty names", {"4242", "0", ""}, Names{}},
      {"LISTEN_PID empty", {"", "1", std::nullopt}, std::string("LISTEN_PID is not a process ID (\"\")")},
      {"LISTEN_PID signed", {"+4242", "1", std::nullopt}, std::string("LISTEN_PID is not a process ID")},
      {"LISTEN_PID zero", {"0", "1", std::nullopt}, std::string("LISTEN_PID is not a process ID")},
      {"LISTEN_PID spaced", {"4242 ", "1", std::nullopt}, std::string("LISTEN_PID is not a process ID")},
      {"LISTEN_PID too long",
       {"99999999999999999999999", "1", std::nullopt},
       std::string("LISTEN_PID is not a process ID")},
      {"LISTEN_FDS empty", {"4242", "", std::nullopt}, std::string("LISTEN_FDS is not a count of descriptors (\"\")")},
      {"LISTEN_FDS negative", {"4242", "-1", std::nullopt}, std::string("LISTEN_FDS is not a count")},
      {"LISTEN_FDS hex", {"4242", "0x2", std::nullopt}, std::string("LISTEN_FDS is not a count")},
      {"LISTEN_FDS word", {"4242", "two", std::nullopt}, std::string("LISTEN_FDS is not a count")},
      {"LISTEN_FDS past the largest descriptor",
       {"4242", "2147483645", std::nullopt},
       std::string("LISTEN_FDS counts more descriptors than a process can have (2147483645)")},
      {"fewer names",
       {"4242", "2", "control"},
       std::string("LISTEN_FDNAMES holds 1 names for the 2 descriptors of LISTEN_FDS (\"control\")")},
      {"more names", {"4242", "1", "control:extra"}, std::string("LISTEN_FDNAMES holds 2 names for the 1")},
      {"names for none", {"4242", "0", "control"}, std::string("LISTEN_FDNAMES holds 1 names for the 0")},
      {"no name for one", {"4242", "1", ""}, std::string("LISTEN_FDNAMES holds 0 names for the 1")},
      {"an empty name", {"4242", "3", "a::b"}, std::string("LISTEN_FDNAMES has an empty name (\"a::b\")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = parse_passed_descriptor_variables(c.variables, SELF);
    // The alternative held by the row decides whether names or an error are expected.
    if (const auto* names = std::get_if<Names>(&c.expected)) {
      // The text after << is evaluated only when the assertion fails, that is, when parsed does
      // hold the string; otherwise std::get would throw.
      ASSERT_TRUE(std::holds_alternative<Names>(parsed)) << std::get<std::string>(parsed);
      EXPECT_EQ(std::get<Names>(parsed), *names);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      // A part of the text is enough, so a row can leave out the quoted value or the ending.
      EXPECT_NE(std::get<std::string>(parsed).find(std::get<std::string>(c.expected)), std::string::npos)
          << std::get<std::string>(parsed);
    }
  }
}

// Runs `body` in a forked child whose descriptors 3 and 4 are inheritable
// sockets (as systemd passes them) and returns what it wrote.
std::string in_child_with_descriptors(const std::function<std::string()>& body) {
  int report[2];
  // If either end was given number 3 or 4, the child has to move its end away before it fills
  // those two.
  if (::pipe2(report, O_CLOEXEC) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The lowest free number from 100 up keeps the report out of the way: dup2 onto 3 or 4 would
    // otherwise close the pipe the child answers through.
    const int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, 100);
    int pair[2];
    std::string text;
    // The pair is made without close-on-exec, and dup2 never copies that flag, so 3 and 4 end up
    // inheritable. The order matters when only 3 is taken: the pair is then 4 and 5, so 4 must be
    // copied to 3 before 5 replaces it.
    if (out < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || ::dup2(pair[0], 3) != 3 ||
        ::dup2(pair[1], 4) != 4) {
      text = "<setup failed>";
    } else {
      // An original numbered 3 or 4 is now one of the two descriptors under test and must stay
      // open; just the spare copies above them go.
      if (pair[0] > 4) ::close(pair[0]);
      if (pair[1] > 4) ::close(pair[1]);
      text = body();
    }
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes output buffers copied from the parent, which would print their content twice.
    [[maybe_unused]] ssize_t ignored = ::write(out, text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  // The parent has closed its own write end by now. With it open, read would never return 0 and
  // this loop would not end after the child has gone.
  ssize_t got = 0;
  while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

std::string close_on_exec(int fd) {
  // F_GETFD fails on a number that is not open, which is how a closed descriptor is recognised.
  const int flags = ::fcntl(fd, F_GETFD);
  return flags < 0 ? "closed" : (flags & FD_CLOEXEC) != 0 ? "cloexec" : "inheritable";
}

std::string variables_left() {
  std::string left;
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    if (std::getenv(name) != nullptr) left += std::string(" ") + name;
  }
  return left.empty() ? "none" : left;
}

// "fd=name/cloexec ..." for what was taken, or "error: ...", then the state
// of descriptors 3 and 4 afterwards and the variables left.
std::string take_and_describe(const char* pid, const char* count, const char* names) {
  ::setenv("LISTEN_PID", pid, 1);
  ::setenv("LISTEN_FDS", count, 1);
  // With nullptr the variable is left as inherited, so the unnamed cases rely on the test itself
  // running without LISTEN_FDNAMES.
  if (names != nullptr) ::setenv("LISTEN_FDNAMES", names, 1);
  std::string text;
  {
    // The result lives in this inner block so that its handles are destroyed before 3 and 4 are
    // looked at again. That is what makes "3 closed" in the expected text proof of ownership.
    auto taken = take_passed_descriptors();
    if (auto* error = std::get_if<std::string>(&taken)) {
      text = "error: " + *error;
    } else {
      for (const PassedDescriptor& d : std::get<std::vector<PassedDescriptor>>(taken)) {
        // Asked while the handle is still alive, so "cloexec" describes the descriptor as the
        // caller receives it.
        text += std::to_string(d.fd.get()) + "=" + d.name + "/" + close_on_exec(static_cast<int>(d.fd.get())) + " ";
      }
    }
  }
  // Each taken descriptor ends with a space but an error does not, hence "3=unknown/cloexec |
  // after" beside "(\"2x\")| after" in the expected texts.
  return text + "| after: 3 " + close_on_exec(3) + ", 4 " + close_on_exec(4) + "; variables left: " + variables_left();
}

TEST(TakePassedDescriptors, TakesOwnsAndMarksThemAndClearsTheVariables) {
  struct Case {
    const char* what;
    std::function<std::string()> body;
    std::string expected;
  };
  // The bodies run in the child, so getpid() there is the process that takes the descriptors, and
  // getppid() is the test, a different process. In the row with a count of 1, descriptor 4 is not
  // counted and has to stay open and inheritable.
  const Case cases[] = {
      {"ours, named", [] { return take_and_describe(std::to_string(::getpid()).c_str(), "2", "control:control6"); },
       "3=control/cloexec 4=control6/cloexec | after: 3 closed, 4 closed; variables left: none"},
      {"ours, unnamed", [] { return take_and_describe(std::to_string(::getpid()).c_str(), "1", nullptr); },
       "3=unknown/cloexec | after: 3 closed, 4 inheritable; variables left: none"},
      {"another process's", [] { return take_and_describe(std::to_string(::getppid()).c_str(), "2", nullptr); },
       "| after: 3 inheritable, 4 inheritable; variables left: none"},
      {"malformed", [] { return take_and_describe(std::to_string(::getpid()).c_str(), "2x", nullptr); },
       "error: LISTEN_FDS is not a count of descriptors (\"2x\")| after: 3 inheritable, 4 inheritable; "
       "variables left: none"},
      {"a counted descriptor not open",
       [] {
         ::close(4);
         // Here 3 is open and 4 is not. The failure must also close 3, which had been counted,
         // whereas malformed variables leave both descriptors as they were.
         return take_and_describe(std::to_string(::getpid()).c_str(), "2", "control:stored");
       },
       "error: LISTEN_FDS counts descriptor 4 (\"stored\"), which is not open| after: 3 closed, 4 closed; "
       "variables left: none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh child for each row keeps its changes to the environment and to descriptors 3 and 4
    // away from the next row and from the test program.
    EXPECT_EQ(in_child_with_descriptors(c.body), c.expected);
  }
}

}  // namespace
}  // namespace zelvora::service
