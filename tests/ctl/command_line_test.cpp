// zelvoractl's command line: what each form means, and every usage error.

#include "ctl/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvora::ctl {
namespace {

using Arguments = std::vector<std::string>;
using namespace std::chrono_literals;

// variable is the address setting from the environment, with nullopt for unset. A usage error is
// recorded as a failure with its message, and an empty Invocation is returned so that std::get
// does not throw on the wrong alternative.
Invocation parsed(const Arguments& arguments, std::optional<std::string_view> variable = std::nullopt) {
  ParsedCommandLine result = parse_command_line(arguments, variable);
  if (const auto* usage = std::get_if<UsageError>(&result)) ADD_FAILURE() << usage->message;
  return std::holds_alternative<Invocation>(result) ? std::get<Invocation>(result) : Invocation{};
}

TEST(CommandLine, Forms) {
  Invocation start = parsed({"start", "./prog", "--", "--sleep=5"});
  EXPECT_EQ(start.command, Command::start);
  // The "--" itself is dropped, and what follows it is an operand even though it begins with a
  // dash.
  EXPECT_EQ(start.operands, (Arguments{"./prog", "--sleep=5"}));
  EXPECT_EQ(start.address.text(), "127.0.0.1:47890");
  EXPECT_EQ(start.timeout, DEFAULT_TIMEOUT);

  // Options before and after the command, in both spellings.
  Invocation logs = parsed({"--json", "logs", "-f", "--interval=0.25", "--address", "[::1]:9000", "--timeout", "0"});
  EXPECT_EQ(logs.command, Command::logs);
  EXPECT_TRUE(logs.json);
  EXPECT_TRUE(logs.follow);
  // Fractions of a second become whole milliseconds: 0.25 gives 250.
  EXPECT_EQ(logs.interval, 250ms);
  // The brackets only set the IPv6 host apart from the port, so host is kept without them.
  EXPECT_EQ(logs.address.host, "::1");
  EXPECT_EQ(logs.address.port, 9000);
  // A timeout of 0 is accepted, unlike an interval of 0, which is a usage error.
  EXPECT_EQ(logs.timeout, 0ms);

  // An empty ARG is an argument; "-" alone is an operand.
  EXPECT_EQ(parsed({"start", "p", ""}).operands, (Arguments{"p", ""}));
  EXPECT_EQ(parsed({"check", "-"}).operands, Arguments{"-"});

  // The address: --address, else the variable (unless empty), else the default.
  EXPECT_EQ(parsed({"ping"}, "10.0.0.1:80").address.text(), "10.0.0.1:80");
  EXPECT_EQ(parsed({"ping"}, "").address.text(), "127.0.0.1:47890");
  // The option wins even when the variable holds a good address.
  EXPECT_EQ(parsed({"ping", "--address=localhost:1"}, "10.0.0.1:80").address.text(), "localhost:1");

  // -n in its three spellings, and with --follow.
  EXPECT_EQ(parsed({"logs", "-n", "5"}).last_lines, 5u);
  // The value may be joined to the letter, and 0 is a real count: no earlier lines, then follow.
  EXPECT_EQ(parsed({"logs", "-n0", "-f"}).last_lines, 0u);
  EXPECT_EQ(parsed({"logs", "--lines=20"}).last_lines, 20u);
  // Without -n the count is absent, which must not be confused with 0.
  EXPECT_EQ(parsed({"logs"}).last_lines, std::nullopt);
  EXPECT_EQ(parsed({"version", "--json"}).command, Command::version);

  // The option --version gives a request of its own kind, while the version command above is an
  // ordinary Invocation that can carry --json.
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(parse_command_line({"--version"}, std::nullopt)));
}

TEST(CommandLine, HelpRequests) {
  // bare is set only when there are no arguments at all, which tells an empty command line from a
  // request for help. A help option wins even after operands, and "manual" is a topic rather than
  // a command, so command stays empty there. Options before the word help do not get in its way.
  const struct {
    Arguments arguments;
    std::optional<Command> command;
    bool manual;
    bool bare;
  } cases[] = {
      {{}, std::nullopt, false, true},
      {{"help"}, std::nullopt, false, false},
      {{"-h"}, std::nullopt, false, false},
      {{"--help"}, std::nullopt, false, false},
      {{"start", "--help"}, Command::start, false, false},
      {{"start", "./p", "-h"}, Command::start, false, false},
      {{"help", "logs"}, Command::logs, false, false},
      {{"help", "manual"}, std::nullopt, true, false},
      {{"--address", "x:1", "help", "version"}, Command::version, false, false},
  };
  for (const auto& test : cases) {
    const ParsedCommandLine result = parse_command_line(test.arguments, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(result)) << testing::PrintToString(test.arguments);
    const HelpRequest& help = std::get<HelpRequest>(result);
    EXPECT_EQ(help.command, test.command) << testing::PrintToString(test.arguments);
    EXPECT_EQ(help.manual, test.manual) << testing::PrintToString(test.arguments);
    EXPECT_EQ(help.bare, test.bare) << testing::PrintToString(test.arguments);
  }
}

TEST(CommandLine, UsageErrors) {
  // message is a part of the expected text, searched for inside the whole error, so a case can
  // give just the words that matter. The cases with a stray ARG check that the suggested command
  // line can be pasted: "my prog" and "--sleep 5" contain a space and come back in double quotes,
  // while ./prog does not.
  const struct {
    Arguments arguments;
    std::string message;
  } cases[] = {
      {{"--json"}, "no command given (see zelvoractl help)"},
      {{"restart"}, "unknown command \"restart\" (see zelvoractl help)"},
      {{"ping", "--verbose"}, "unknown option --verbose (see zelvoractl ping --help)"},
      {{"--verbose"}, "unknown option --verbose (see zelvoractl --help)"},
      {{"ping", "extra"}, "usage: zelvoractl ping (see zelvoractl ping --help)"},
      {{"start"}, "usage: zelvoractl start PATH [--] [ARG]"},
      {{"start", "p", "a", "b"}, "usage: zelvoractl start PATH [--] [ARG]"},
      {{"start", ""}, "the path is empty"},
      {{"check"}, "usage: zelvoractl check FILE"},
      // An ARG that looks like an option: the error shows where "--" goes.
      {{"start", "./prog", "--sleep=5"},
       "unknown option --sleep=5; an ARG that begins with \"-\" goes after \"--\", as in: "
       "zelvoractl start ./prog -- --sleep=5"},
      {{"start", "my prog", "-v"}, "as in: zelvoractl start \"my prog\" -- -v"},
      {{"start", "./prog", "--sleep 5"}, "as in: zelvoractl start ./prog -- \"--sleep 5\""},
      {{"start", "p", "--follow"}, "belong to the logs command"},
      {{"ping", "-n", "3"}, "belong to the logs command"},
      {{"logs", "--raw", "--follow"}, "does not go with --follow"},
      {{"logs", "--raw", "-n", "3"}, "does not go with -n"},
      {{"logs", "-n"}, "-n needs a number of lines"},
      {{"logs", "-n", "-1"}, "-n needs a number of lines"},
      {{"logs", "--lines=1000001"}, "--lines needs a number of lines"},
      {{"logs", "--interval", "1"}, "--interval goes with --follow"},
      {{"logs", "-f", "--interval", "0"}, "more than 0 seconds"},
      {{"ping", "--json=yes"}, "option --json takes no value"},
      {{"help", "restart"}, "no help on \"restart\""},
      {{"help", "start", "stop"}, "usage: zelvoractl help [COMMAND | manual]"},
      {{"ping", "--address"}, "--address needs HOST:PORT"},
      {{"ping", "--address", "localhost"}, "is not HOST:PORT"},
      {{"ping", "--timeout", "soon"}, "needs a number of seconds"},
  };
  for (const auto& test : cases) {
    ParsedCommandLine result = parse_command_line(test.arguments, std::nullopt);
    // This must be an ASSERT, since std::get on the next line would throw for another alternative.
    ASSERT_TRUE(std::holds_alternative<UsageError>(result)) << testing::PrintToString(test.arguments);
    EXPECT_NE(std::get<UsageError>(result).message.find(test.message), std::string::npos)
        << std::get<UsageError>(result).message;
  }
  // A bad address from the environment must name the variable, because the user typed no option
  // that could be blamed.
  const ParsedCommandLine bad_variable = parse_command_line({"ping"}, "nowhere");
  ASSERT_TRUE(std::holds_alternative<UsageError>(bad_variable));
  EXPECT_NE(std::get<UsageError>(bad_variable).message.find("ZELVORA_ADDRESS"), std::string::npos);
  // The error carries the json flag read before the unknown command, so the caller can still tell
  // that JSON was asked for.
  EXPECT_TRUE(std::get<UsageError>(parse_command_line({"--json", "nope"}, std::nullopt)).json);
}

TEST(CommandLine, Seconds) {
  // Up to three decimals are taken and padded to milliseconds, so 0.5 is 500 and 1.25 is 1250. The
  // upper limit of 86400 seconds is itself allowed.
  EXPECT_EQ(parse_seconds("5"), 5000ms);
  EXPECT_EQ(parse_seconds("0.5"), 500ms);
  EXPECT_EQ(parse_seconds("1.25"), 1250ms);
  EXPECT_EQ(parse_seconds("0.001"), 1ms);
  EXPECT_EQ(parse_seconds("86400"), 86400000ms);
  // Refused rather than rounded or cut short: a missing digit on either side of the point, a
  // fourth decimal, a sign, an exponent, a trailing space, hexadecimal, and one millisecond over
  // the limit.
  for (const char* bad : {"", ".5", "5.", "1.0001", "-1", "1e3", "86400.001", "1 ", "0x10"}) {
    EXPECT_EQ(parse_seconds(bad), std::nullopt) << bad;
  }
}

TEST(ServiceAddress, Parses) {
  EXPECT_EQ(parse_service_address("127.0.0.1:47890")->text(), "127.0.0.1:47890");
  EXPECT_EQ(parse_service_address("localhost:1")->host, "localhost");
  EXPECT_EQ(parse_service_address("[::1]:65535")->host, "::1");
  // text() puts the brackets back, so its result can be parsed again.
  EXPECT_EQ(parse_service_address("[::1]:65535")->text(), "[::1]:65535");
  // Ports run from 1 to 65535, so 0 and 65536 both fail. An IPv6 host needs its brackets, since in
  // ::1:80 nothing shows where the address ends, and neither the host nor the port may be left
  // out.
  for (const char* bad : {"", "host", ":80", "host:", "host:0", "host:65536", "::1:80", "[::1]", "host:8o", "[]:80"}) {
    EXPECT_EQ(parse_service_address(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zelvora::ctl
