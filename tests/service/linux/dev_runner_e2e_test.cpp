// The development runner with the real service, in a private network
// namespace: the curl commands it prints work as printed, Ctrl-C stops the
// service alone, and the runner ends with the service's status.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "control/control_server.hpp"
#include "hub/accepted_digest.hpp"
#include "service_process.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace zelvora::test {
namespace {

const std::string SERVICE = ZELVORA_HELPER_EXECUTABLE;
const std::string HELPER_CHILD = ZELVORA_HELPER_CHILD;
const std::string RUNNER = ZELVORA_DEV_RUNNER;

// Runs `command` through /bin/sh, as a user pasting it would; its standard output.
std::string run_shell(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

// Polls the runner's standard output until it contains `text` or the runner ends.
bool wait_for_output(Process& runner, const std::string& text) {
  bool found = false;
  wait_until([&] {
    found = runner.standard_output().find(text) != std::string::npos;
    return found || !runner.running();
  });
  return found;
}

class DevRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZELVORA_NO_PRIVATE_NETWORK") != nullptr) {
      GTEST_SKIP() << "needs a private network namespace (root, or unprivileged user namespaces)";
    }
  }
  TempDir directory_;
};

TEST_F(DevRunner, PrintedCurlCommandsWorkAndCtrlCStopsTheServiceAlone) {
  Process runner(RUNNER, {SERVICE, HELPER_CHILD}, std::nullopt, directory_.path());
  ASSERT_TRUE(wait_for_output(runner, "Ctrl-C")) << runner.standard_output() << runner.standard_error();
  const std::string banner = runner.standard_output();
  EXPECT_NE(banner.find("http://127.0.0.1:47890"), std::string::npos) << banner;

  std::vector<std::string> commands;
  std::istringstream lines(banner);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  curl ")) commands.push_back(line.substr(2) + " --silent --show-error");
  }
  ASSERT_EQ(commands.size(), 3U) << banner;
  ASSERT_TRUE(wait_until_listening(runner));

  EXPECT_EQ(run_shell(commands[0]), accepted_digest);
  EXPECT_EQ(run_shell(commands[1]), "");  // launched
  std::string logs;
  wait_until([&] {
    logs = run_shell(commands[2]);
    return logs.find("argument: hello from curl") != std::string::npos;
  });
  EXPECT_NE(logs.find("argument: hello from curl"), std::string::npos) << logs;

  // The service runs in a process group of its own, apart from the runner's.
  const auto at = banner.find("(pid ");
  ASSERT_NE(at, std::string::npos);
  const pid_t service = static_cast<pid_t>(std::stol(banner.substr(at + 5)));
  EXPECT_EQ(::getpgid(service), service);
  EXPECT_NE(::getpgid(service), ::getpgid(runner.pid()));

  ASSERT_EQ(::kill(runner.pid(), SIGINT), 0);
  const auto status = runner.wait_for_end();
  ASSERT_TRUE(status) << "the runner did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_NE(runner.standard_error().find("exit status 0"), std::string::npos) << runner.standard_error();
}

TEST_F(DevRunner, EndsWithTheServiceStatusWhenTheServiceFails) {
  // With the port taken the service ends during start-up, with a failure status.
  TakenPort taken(control::CONTROL_PORT);
  ASSERT_TRUE(taken.taken());

  Process runner(RUNNER, {SERVICE, HELPER_CHILD}, std::nullopt, directory_.path());
  const auto status = runner.wait_for_end();
  ASSERT_TRUE(status) << "the runner did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_NE(WEXITSTATUS(*status), 0);
  // The runner says which status it passes on.
  EXPECT_NE(runner.standard_error().find("exit status " + std::to_string(WEXITSTATUS(*status))), std::string::npos)
      << runner.standard_error();
}

}  // namespace
}  // namespace zelvora::test
