// What a person sees of zelvoractl before it calls the service: the usage
// texts and the usage errors, through run_zelvoractl as main calls it.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "ctl/commands.hpp"
#include "ctl/usage_text.hpp"

namespace zelvora::ctl {
namespace {

struct CtlRun {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs the command inside the test process, with string streams in place of the terminal, and
// reads them once it has returned.
CtlRun run(const std::vector<std::string>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  Terminal terminal{out, err};
  const int code = run_zelvoractl(arguments, std::nullopt, terminal);
  return {code, out.str(), err.str()};
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The names are listed by hand, so a new command is checked here only once it is added to the
// loop.
TEST(Usage, ShortUsageListsEveryCommandOnceAndTheManual) {
  const std::string usage = short_usage();
  for (const char* command : {"ping", "start", "stop", "logs", "check", "status", "version", "help"}) {
    // The line feed and two spaces tie the name to the start of a list line, and the space after
    // it rules out longer names; a mention in running text does not match.
    const std::string line = std::string("\n  ") + command + " ";
    EXPECT_TRUE(contains(usage, line)) << command;
    // The first and last match are the same when there is one. They are also equal when there is
    // none (both npos), which is why the check above is needed too.
    EXPECT_EQ(usage.find(line), usage.rfind(line)) << command << " listed twice";
  }
  EXPECT_TRUE(contains(usage, "man zelvoractl")) << usage;
  EXPECT_LT(std::count(usage.begin(), usage.end(), '\n'), 25) << "a short usage, not the manual";
}

// Help that was asked for goes to standard output with exit code 0; a usage error gives 2 and goes
// to standard error. With --json the error is an object on standard output instead, and standard
// error stays empty.
TEST(Usage, WhatEachFormPrints) {
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    std::string out_has;  // empty: nothing on standard output
    std::string err_has;  // empty: nothing on standard error
  } cases[] = {
      {{}, 2, "", "usage: zelvoractl [--json]"},
      {{"help"}, 0, "\ncommands:\n  ping ", ""},
      {{"--help"}, 0, "\ncommands:\n  ping ", ""},
      {{"start", "--help"}, 0, "usage: zelvoractl start PATH [--] [ARG]\n", ""},
      {{"help", "logs"}, 0, "  -n, --lines N", ""},
      {{"stop", "-h"}, 0, "\"no program was running\"", ""},
      {{"help", "manual"}, 0, "FOLLOWING THE LOG", ""},
      {{"--version"}, 0, "zelvoractl " + std::string(VERSION) + "\nbuilt-in digest: ", ""},
      {{"restart"}, 2, "", "zelvoractl: unknown command \"restart\" (see zelvoractl help)\n"},
      {{"start", "./prog", "--sleep=5"},
       2,
       "",
       "zelvoractl: unknown option --sleep=5; an ARG that begins with \"-\" goes after \"--\", as in: zelvoractl "
       "start ./prog -- --sleep=5\n"},
      {{"--json", "logs", "-n", "x"},
       2,
       R"json({"exit_code":2,"error":"-n needs a number of lines (0 to 1000000)"})json"
       "\n",
       ""},
  };
  for (const auto& test : cases) {
    const CtlRun result = run(test.arguments);
    const std::string shown = testing::PrintToString(test.arguments);
    EXPECT_EQ(result.exit_code, test.exit_code) << shown;
    // Every string contains the empty string, so an empty expectation needs an exact comparison;
    // contains() would pass whatever was printed.
    if (test.out_has.empty()) {
      EXPECT_EQ(result.out, "") << shown;
    } else {
      EXPECT_TRUE(contains(result.out, test.out_has)) << shown << ": " << result.out;
    }
    if (test.err_has.empty()) {
      EXPECT_EQ(result.err, "") << shown;
    } else {
      EXPECT_TRUE(contains(result.err, test.err_has)) << shown << ": " << result.err;
    }
  }
}

TEST(Usage, EveryCommandHasItsOwnUsage) {
  for (const Command command : {Command::ping, Command::start, Command::stop, Command::logs, Command::check,
                                Command::status, Command::version}) {
    const std::string usage = command_usage(command);
    // The usage has to begin with the name from command_name, so the two cannot drift apart.
    EXPECT_TRUE(usage.starts_with("usage: zelvoractl " + std::string(command_name(command)))) << usage;
    EXPECT_TRUE(contains(usage, "--address HOST:PORT")) << usage;
    EXPECT_TRUE(contains(usage, "man zelvoractl")) << usage;
  }
}

}  // namespace
}  // namespace zelvora::ctl
