// The held child's life as GET /status tells it, on the real service
// executable: launched, replaced, exited, killed, stopped, reaped at once,
// and kept across a restart of the service without systemd (the runtime
// directory's record). Every test runs in a private network namespace.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hub/accepted_digest.hpp"
#include "notify_listener.hpp"
#include "service_process.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zelvora::test {
namespace {

const std::string SERVICE = ZELVORA_HELPER_EXECUTABLE;
const std::string HELPER_CHILD = ZELVORA_HELPER_CHILD;

// The text of `name`'s value in a status object: an object (which in the
// status holds no further object), or a plain value.
std::string field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return "<absent>";
  const std::size_t start = at + key.size();
  if (json[start] == '{') return json.substr(start, json.find('}', start) - start + 1);
  return json.substr(start, json.find_first_of(",}", start) - start);
}

// The ids of the service's children that are zombies.
std::vector<long> zombie_children(pid_t service) {
  std::vector<long> zombies;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(service) + "/task", error)) {
    std::istringstream children(read_file(task.path() / "children"));
    for (long child = 0; children >> child;) {
      const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
      const std::size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') zombies.push_back(child);
    }
  }
  return zombies;
}

class ChildLife : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZELVORA_NO_PRIVATE_NETWORK") != nullptr) {
      GTEST_SKIP() << "needs a private network namespace (root, or unprivileged user namespaces)";
    }
    become_subreaper();
    runtime_ = directory_.path() / "runtime";
    std::filesystem::create_directory(runtime_);
    ::setenv("RUNTIME_DIRECTORY", runtime_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("RUNTIME_DIRECTORY"); }

  void start_service() {
    service_.reset();
    listener_.reset();
    auto ready = start_under_notify_socket(SERVICE, "zelvora-child-life", directory_.path(), listener_, service_);
    ASSERT_TRUE(ready) << "no notification; stderr: " << service_->standard_error();
    ASSERT_TRUE(wait_until_listening(*service_)) << service_->standard_error();
  }

  std::string status(Protocol protocol = Protocol::Http1) {
    const HttpReply reply = http_request(protocol, "GET", "/status");
    EXPECT_EQ(reply.status, 200) << reply.curl_error;
    EXPECT_EQ(reply.content_type, "application/json");
    return reply.body;
  }

  // Starts the helper child with `actions` and a pid file; returns its id.
  long start_child(Protocol protocol, const std::string& actions) {
    const auto pid_file = directory_.path() / ("child-" + std::to_string(++children_) + ".pid");
    const HttpReply reply = http_request(
        protocol, "POST", "/start", start_body(HELPER_CHILD, "actions:--pid-file " + pid_file.string() + " " + actions),
        "application/json");
    EXPECT_EQ(reply.body, "") << reply.curl_error;
    return wait_for_pid_file(pid_file.string());
  }

  // Waits until the status says no child is held; returns it.
  std::string status_once_ended(Protocol protocol) {
    std::string body;
    wait_until([&] {
      body = status(protocol);
      return field(body, "child") == "null";
    });
    return body;
  }

  TempDir directory_;
  std::filesystem::path runtime_;
  std::optional<NotifyListener> listener_;
  std::optional<Process> service_;
  int children_ = 0;
};

class ChildLifeStatus : public ChildLife, public ::testing::WithParamInterface<Protocol> {};

TEST_P(ChildLifeStatus, TellsEveryStepOfTheChildsLife) {
  const Protocol protocol = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_service());
  const std::string first = status(protocol);
  EXPECT_EQ(field(first, "version"), "\"" ZELVORA_VERSION "\"");
  EXPECT_EQ(field(first, "digest"), "\"" + std::string(accepted_digest) + "\"");
  // 127.0.0.1 always, and ::1 beside it where the namespace has it.
  EXPECT_TRUE(first.find("\"listening\":[\"127.0.0.1:47890\"") != std::string::npos) << first;
  EXPECT_TRUE(
      std::regex_match(field(first, "started_at"), std::regex("\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"")))
      << first;
  // The test runs as root, so the service names the caller root, who may
  // start and stop under the default policy.
  EXPECT_NE(first.find("\"caller\":{\"known\":true,\"uid\":0,"), std::string::npos) << first;
  EXPECT_NE(first.find("\"may_control\":true,\"policy\":\"everyone\"}"), std::string::npos) << first;

  const std::string SLEEP = "--sleep 600000";
  long previous = 0;
  long pid = 0;
  auto fill = [&](std::string text) {
    for (const auto& [mark, value] :
         {std::pair{std::string("{pid}"), pid}, std::pair{std::string("{previous}"), previous}}) {
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), std::to_string(value));
    }
    return text;
  };
  const std::string path = "\"path\":\"" + HELPER_CHILD + "\"";

  // none
  EXPECT_EQ(field(first, "child"), "null");
  EXPECT_EQ(field(first, "last_exit"), "null");

  // running
  pid = start_child(protocol, SLEEP);
  std::string body = status(protocol);
  const std::string arg_length = std::to_string(std::string("actions:--pid-file ").size() +
                                                (directory_.path() / "child-1.pid").string().size() + 1 + SLEEP.size());
  const std::string child = field(body, "child");
  EXPECT_TRUE(
      child.starts_with(fill("{\"pid\":{pid},") + path + ",\"arg_length\":" + arg_length + ",\"started_at\":\""))
      << body;
  EXPECT_TRUE(child.ends_with("Z\",\"log_captured\":true}")) << body;
  EXPECT_EQ(field(body, "last_exit"), "null");

  struct Row {
    const char* name;
    std::function<void()> act;
    std::string last_exit;  // without ended_at
    bool child_held;
  };
  const Row rows[] = {
      {"replaced",
       [&] {
         previous = pid;
         pid = start_child(protocol, SLEEP);
       },
       "{\"pid\":{previous},\"exit_code\":null,\"signal\":9,\"stopped\":true", true},
      {"stopped", [&] { EXPECT_EQ(http_request(protocol, "POST", "/stop").body, ""); },
       "{\"pid\":{pid},\"exit_code\":null,\"signal\":9,\"stopped\":true", false},
      {"exited with a status", [&] { pid = start_child(protocol, "--sleep 200 --exit 7"); },
       "{\"pid\":{pid},\"exit_code\":7,\"signal\":null,\"stopped\":false", false},
      {"killed by a signal",
       [&] {
         pid = start_child(protocol, SLEEP);
         ::kill(static_cast<pid_t>(pid), SIGTERM);
       },
       "{\"pid\":{pid},\"exit_code\":null,\"signal\":15,\"stopped\":false", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.act();
    body = row.child_held ? status(protocol) : status_once_ended(protocol);
    if (row.child_held) {
      EXPECT_TRUE(field(body, "child").starts_with(fill("{\"pid\":{pid},"))) << body;
    } else {
      EXPECT_EQ(field(body, "child"), "null");
    }
    const std::string last_exit = field(body, "last_exit");
    EXPECT_TRUE(last_exit.starts_with(fill(row.last_exit) + ",\"ended_at\":\"")) << last_exit;
    // Reaped as it ended: never a zombie under the service.
    EXPECT_EQ(zombie_children(service_->pid()), std::vector<long>{}) << body;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ChildLifeStatus, ::testing::Values(Protocol::Http1, Protocol::H2c),
                         [](const auto& protocol) { return protocol.param == Protocol::H2c ? "H2c" : "Http1"; });

TEST_F(ChildLife, AChildThatExitsIsReapedWithoutAnyRequest) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  const long pid = start_child(Protocol::Http1, "--exit 3");
  // Nobody asks the service anything: its children list alone shows the reaping.
  EXPECT_TRUE(wait_until([&] { return !process_exists(pid); })) << "still a zombie under the service";
  EXPECT_EQ(zombie_children(service_->pid()), std::vector<long>{});
}

TEST_F(ChildLife, OutlivesTheServiceAndIsTakenBackByItsNextStart) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  // A line every 100 ms for about a minute, going on when a write fails
  // (nobody reads the pipe) as most programs do.
  std::string writes = "--ignore-write-errors ";
  for (int i = 0; i < 600; ++i) writes += "--stderr line\\\\n --sleep 100 ";
  const long pid = start_child(Protocol::Http1, writes);
  ASSERT_TRUE(
      wait_until([&] { return http_request(Protocol::Http1, "GET", "/logs").body.find("line") != std::string::npos; }));
  ASSERT_TRUE(std::filesystem::exists(runtime_ / "child-record"));

  ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
  ASSERT_TRUE(service_->wait_for_end());
  // Writing on with nobody reading its pipe, for a while: it lives (this test
  // is its reaper now, and has not reaped it).
  ::usleep(1000 * 1000);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &wait_status, WNOHANG), 0) << "the child ended without its reader";

  ASSERT_NO_FATAL_FAILURE(start_service());
  std::string body = status();
  EXPECT_TRUE(field(body, "child").starts_with("{\"pid\":" + std::to_string(pid) + ",")) << body;
  EXPECT_TRUE(field(body, "child").ends_with(",\"log_captured\":false}")) << body;

  EXPECT_EQ(http_request(Protocol::Http1, "POST", "/stop").body, "");
  ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &wait_status, 0), static_cast<pid_t>(pid));
  EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL);
  body = status();
  EXPECT_EQ(field(body, "child"), "null");
  // Not its parent, the service cannot tell how it ended, only that /stop ended it.
  EXPECT_TRUE(
      field(body, "last_exit")
          .starts_with("{\"pid\":" + std::to_string(pid) + ",\"exit_code\":null,\"signal\":null,\"stopped\":true,"))
      << body;
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "child-record"));
}

TEST_F(ChildLife, NeverTakesBackARecordItCannotTrust) {
  // A live process that the service did not launch: this test's own sleeper.
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string stat = read_file("/proc/" + std::to_string(stranger) + "/stat");
  struct Row {
    const char* name;
    std::string record;
    std::string logged;
  };
  const std::string pid_line = "pid=" + std::to_string(stranger) + "\n";
  const Row rows[] = {
      {"not a record", "pid=1\n", "is discarded and not acted on: not a child record"},
      {"another program under the recorded id",
       "zelvora-child-record 1\n" + pid_line +
           "start_time=1\nexecutable_device=1\nexecutable_file=1\n"
           "started_at=0\narg_length=0\npath=/x",
       "is not taken back: its start time differs"},
      {"a process that has gone",
       "zelvora-child-record 1\npid=999999999\nstart_time=1\nexecutable_device=1\nexecutable_file=1\n"
       "started_at=0\narg_length=0\npath=/x",
       "is not taken back: its process cannot be opened: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(runtime_ / "child-record", row.record);
    ASSERT_NO_FATAL_FAILURE(start_service());
    EXPECT_EQ(field(status(), "child"), "null");
    EXPECT_NE(service_->standard_error().find(row.logged), std::string::npos) << service_->standard_error();
    EXPECT_FALSE(std::filesystem::exists(runtime_ / "child-record")) << "the record was kept";
    EXPECT_EQ(http_request(Protocol::Http1, "POST", "/stop").body, "");
    int wait_status = 0;
    EXPECT_EQ(::waitpid(stranger, &wait_status, WNOHANG), 0) << "the stranger was acted on";
    ::kill(service_->pid(), SIGTERM);
    service_->wait_for_end();
  }
  // Written where others could write, even a true record is not read.
  write_file(runtime_ / "child-record", "anything");
  std::filesystem::permissions(runtime_ / "child-record", std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  ASSERT_NO_FATAL_FAILURE(start_service());
  EXPECT_NE(service_->standard_error().find("could have been written by another user"), std::string::npos)
      << service_->standard_error();
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

}  // namespace
}  // namespace zelvora::test
