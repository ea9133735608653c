// The real service executable, end to end. Every test runs in a private
// network namespace (see in_private_network.sh), so 127.0.0.1:47890 is the
// service's own, and starts the service the way systemd does: no arguments,
// NOTIFY_SOCKET naming a socket the test listens on.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "control/control_server.hpp"
#include "hub/accepted_digest.hpp"
#include "notify_listener.hpp"
#include "service_process.hpp"
#include "support/processes.hpp"
#include "support/client_as.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace zelvora::test {
namespace {

const std::string SERVICE = ZELVORA_HELPER_EXECUTABLE;
const std::string HELPER_CHILD = ZELVORA_HELPER_CHILD;

bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string describe(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

// Polls GET /logs until its body contains `text`; returns the last body.
std::string wait_for_log(Protocol protocol, const std::string& text) {
  std::string body;
  wait_until([&] {
    body = http_request(protocol, "GET", "/logs").body;
    return body.find(text) != std::string::npos;
  });
  return body;
}

// A started service: its notify socket, its process, and its first notification.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZELVORA_NO_PRIVATE_NETWORK") != nullptr) {
      GTEST_SKIP() << "needs a private network namespace (root, or unprivileged user namespaces)";
    }
    become_subreaper();
  }

  // Starts the service under a fresh abstract notify socket and waits for READY=1.
  void start_service() {
    auto ready = start_under_notify_socket(SERVICE, "zelvora-host-test", directory_.path(), listener_, service_);
    ASSERT_TRUE(ready) << "no notification; stderr: " << service_->standard_error();
    EXPECT_EQ(ready->message, "READY=1");
    EXPECT_EQ(ready->sender, service_->pid());
  }

  void start_listening_service() {
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_TRUE(wait_until_listening(*service_))
        << describe(service_->wait_for_end(std::chrono::milliseconds(0))) << "; stderr: " << service_->standard_error();
  }

  // Sends `signal_number` and expects the service to end with status 0.
  void expect_stop_by(int signal_number) {
    ASSERT_EQ(::kill(service_->pid(), signal_number), 0);
    const auto status = service_->wait_for_end();
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  }

  TempDir directory_;
  std::optional<NotifyListener> listener_;
  std::optional<Process> service_;
};

class ServiceRoutes : public ServiceTest, public ::testing::WithParamInterface<Protocol> {};

TEST_P(ServiceRoutes, ReportsReadyOnceAndServesEveryRoute) {
  ASSERT_NO_FATAL_FAILURE(start_listening_service());
  const Protocol protocol = GetParam();
  const std::string marker = protocol == Protocol::H2c ? "from h2c" : "from http1";

  HttpReply ping = http_request(protocol, "GET", "/ping");
  EXPECT_EQ(ping.status, 200) << ping.curl_error;
  EXPECT_EQ(ping.body, accepted_digest);

  HttpReply start = http_request(protocol, "POST", "/start", start_body(HELPER_CHILD, marker), "application/json");
  EXPECT_EQ(start.status, 200) << start.curl_error;
  EXPECT_EQ(start.body, "");

  EXPECT_NE(wait_for_log(protocol, "argument: " + marker).find("argument: " + marker), std::string::npos);
  HttpReply logs = http_request(protocol, "GET", "/logs");
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.content_type, "text/plain");

  HttpReply stop = http_request(protocol, "POST", "/stop");
  EXPECT_EQ(stop.status, 200) << stop.curl_error;
  EXPECT_EQ(stop.body, "");

  // One status report, and only one, after all of that.
  auto later = listener_->receive();
  EXPECT_FALSE(later) << "second notification: " << later->message;
  expect_stop_by(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ServiceRoutes, ::testing::Values(Protocol::Http1, Protocol::H2c),
                         [](const auto& protocol) { return protocol.param == Protocol::H2c ? "H2c" : "Http1"; });

// Under ZELVORA_CONTROL_GROUP only root and the group's members start and
// stop; everyone pings and reads the log; every start, stop and refusal is
// a line on standard error (no journal here) with its priority.
TEST_F(ServiceTest, ControlGroupPolicyRefusesNonMembersAndRecordsEveryCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to play clients of other accounts";
  ASSERT_EQ(::setenv("ZELVORA_CONTROL_GROUP", "nogroup", 1), 0);
  start_listening_service();
  ::unsetenv("ZELVORA_CONTROL_GROUP");
  ASSERT_FALSE(HasFatalFailure());
  const std::string start = start_body(HELPER_CHILD, "x");
  struct Case {
    uid_t uid;
    const char* method;
    const char* target;
    long status;
    const char* record;  // the line the call leaves, "" for none
  };
  const Case cases[] = {
      {test::DAEMON_UID, "POST", "/start", 403, "<4>start refused for uid 1 (daemon): path "},
      {test::DAEMON_UID, "POST", "/stop", 403, "<4>stop refused for uid 1 (daemon) (HTTP/1.1 from port "},
      {test::DAEMON_UID, "GET", "/ping", 200, ""},
      {test::DAEMON_UID, "GET", "/logs", 200, ""},
      {test::NOBODY_UID, "POST", "/start", 200, "<5>start allowed for uid 65534 (nobody): path "},
      {test::NOBODY_UID, "POST", "/stop", 200, "<5>stop allowed for uid 65534 (nobody) (HTTP/1.1 from port "},
      {0, "POST", "/stop", 200, "<5>stop allowed for uid 0 (root)"},
      {test::NOBODY_UID, "GET", "/ping", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + c.target);
    const test::RawReply reply = test::http1_request_as(c.uid, c.uid, control::CONTROL_PORT, c.method, c.target,
                                                        std::string(c.target) == "/start" ? start : "");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(reply.body,
                "Only root and members of the group nogroup may start or stop the program; this connection belongs "
                "to uid 1 (daemon)");
    }
    if (*c.record != '\0') {
      EXPECT_TRUE(wait_until([&] { return service_->standard_error().find(c.record) != std::string::npos; }))
          << service_->standard_error();
    }
  }
  EXPECT_NE(service_->standard_error().find("<6>listening on 127.0.0.1:47890"), std::string::npos)
      << service_->standard_error();
  ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
  EXPECT_TRUE(service_->wait_for_end());
  EXPECT_NE(service_->standard_error().find("<5>stopping: the service manager asked the service to stop\n"),
            std::string::npos)
      << service_->standard_error();
}

TEST_F(ServiceTest, StopsWithStatusZeroWhileIdleOnSigtermAndSigint) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    ASSERT_NO_FATAL_FAILURE(start_listening_service());
    expect_stop_by(signal_number);
    service_.reset();
    listener_.reset();
  }
}

// True once the process has `path` open.
bool has_open(pid_t pid, const std::filesystem::path& path) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

TEST_F(ServiceTest, StopsWithStatusZeroWhileARequestIsInItsHandler) {
  // A sparse file of 4 GiB keeps the start handler hashing for seconds, long
  // after the stop (which is sent as soon as the handler has the file open).
  const auto big = directory_.path() / "big-sparse-file";
  { std::ofstream(big).flush(); }
  std::filesystem::resize_file(big, 4ULL << 30);
  ASSERT_NO_FATAL_FAILURE(start_listening_service());

  const int client = connect_to_loopback(control::CONTROL_PORT);
  ASSERT_GE(client, 0);
  const std::string body = start_body(big.string(), "x");
  const std::string request =
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  ASSERT_TRUE(wait_until([&] { return has_open(service_->pid(), big); })) << "the start handler never opened the file";

  expect_stop_by(SIGTERM);
  // The connection is cut without a reply.
  char reply[64];
  const ssize_t got = ::recv(client, reply, sizeof reply, 0);
  EXPECT_LE(got, 0) << "got a reply: " << std::string(reply, got > 0 ? static_cast<std::size_t>(got) : 0);
  ::close(client);
}

// The signal masks in /proc/<pid>/status, e.g. "SigBlk:" -> 0x...
unsigned long long signal_mask(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
  }
  return ~0ULL;
}

// The environment a process started with, one "NAME=value" per entry.
std::vector<std::string> start_environment(pid_t pid) {
  const std::string block = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  for (std::size_t start = 0; start < block.size();) {
    const std::size_t end = block.find('\0', start);
    entries.push_back(block.substr(start, end - start));
    start = end == std::string::npos ? block.size() : end + 1;
  }
  return entries;
}

TEST_F(ServiceTest, StopsWithStatusZeroWhileAChildRunsAndTheChildLivesOn) {
  ASSERT_NO_FATAL_FAILURE(start_listening_service());
  // One argument that the helper child splits into actions: note its pid, then stay.
  const auto pid_file = directory_.path() / "child.pid";
  HttpReply start = http_request(
      Protocol::Http1, "POST", "/start",
      start_body(HELPER_CHILD, "actions:--pid-file " + pid_file.string() + " --sleep 600000"), "application/json");
  ASSERT_EQ(start.status, 200) << start.curl_error;
  ASSERT_EQ(start.body, "");
  wait_until([&] { return read_file(pid_file).find('\n') != std::string::npos; });
  const std::string pid_text = read_file(pid_file);
  ASSERT_NE(pid_text.find('\n'), std::string::npos) << "the child never wrote its pid";
  const pid_t child = static_cast<pid_t>(std::stol(pid_text));

  // The child starts as a service's program does: the service's blocked
  // control signals and its ignored SIGIO are not handed down; SIGPIPE stays
  // ignored, so once the service has gone a write to its standard error
  // fails instead of ending it.
  EXPECT_EQ(signal_mask(child, "SigBlk:"), 0U);
  EXPECT_NE(signal_mask(child, "SigIgn:") & (1ULL << (SIGPIPE - 1)), 0U);
  EXPECT_EQ(signal_mask(child, "SigIgn:") & (1ULL << (SIGIO - 1)), 0U);
  // It inherits the service's environment without NOTIFY_SOCKET: the
  // program must not be able to speak for the service.
  std::vector<std::string> expected = start_environment(service_->pid());
  std::erase_if(expected, [](const std::string& entry) { return entry.starts_with("NOTIFY_SOCKET="); });
  EXPECT_EQ(start_environment(child), expected);
  EXPECT_FALSE(expected.empty());

  expect_stop_by(SIGTERM);
  // Orphaned, the child is now this test's child (the subreaper): still running.
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child ended with the service";
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

TEST_F(ServiceTest, SighupChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_listening_service());
  ASSERT_EQ(
      http_request(Protocol::Http1, "POST", "/start", start_body(HELPER_CHILD, "before sighup"), "application/json")
          .body,
      "");
  const std::string logs_before = wait_for_log(Protocol::Http1, "argument: before sighup");

  ASSERT_EQ(::kill(service_->pid(), SIGHUP), 0);
  // Once the signal is no longer pending, the main thread has taken it.
  wait_until([&] { return (signal_mask(service_->pid(), "ShdPnd:") & (1ULL << (SIGHUP - 1))) == 0; });
  HttpReply ping = http_request(Protocol::Http1, "GET", "/ping");
  EXPECT_EQ(ping.status, 200) << ping.curl_error;
  EXPECT_EQ(ping.body, accepted_digest);
  EXPECT_TRUE(service_->running());
  EXPECT_EQ(http_request(Protocol::Http1, "GET", "/logs").body, logs_before);
  EXPECT_FALSE(listener_->receive());
  expect_stop_by(SIGTERM);
}

TEST_F(ServiceTest, EndsDuringStartUpWhenThePortIsTaken) {
  TakenPort port(control::CONTROL_PORT);
  ASSERT_TRUE(port.taken()) << std::strerror(errno);

  // Whoever holds the port first: the service ends with status 1 and never
  // reports itself ready, so its manager cannot take the holder for it.
  auto bound = NotifyListener::bind("@zelvora-host-test/" + std::to_string(::getpid()));
  ASSERT_TRUE(std::holds_alternative<NotifyListener>(bound)) << std::get<std::string>(bound);
  listener_.emplace(std::move(std::get<NotifyListener>(bound)));
  service_.emplace(SERVICE, std::vector<std::string>{}, listener_->notify_socket(), directory_.path());
  const auto status = service_->wait_for_end();
  ASSERT_TRUE(status) << "still running with its port taken";
  EXPECT_TRUE(exited_with(status, 1)) << describe(status);
  EXPECT_FALSE(listener_->receive()) << "reported while its port was taken";
  const std::string error = service_->standard_error();
  EXPECT_NE(error.find("error binding to 127.0.0.1:47890: error creating server listener: "), std::string::npos)
      << error;
  EXPECT_NE(error.find("(os error " + std::to_string(EADDRINUSE) + ")"), std::string::npos) << error;
}

// Started without a service manager: one "Error: " line and status 1. The
// port is taken meanwhile, so a service that tried to listen would say so.
TEST_F(ServiceTest, WithoutNotifySocketPrintsOneErrorLineAndExitsWithOne) {
  TakenPort port(control::CONTROL_PORT);
  ASSERT_TRUE(port.taken()) << std::strerror(errno);
  struct Case {
    const char* name;
    std::optional<std::string> notify_socket;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"unset, no arguments", std::nullopt, {}},
      {"unset, arguments", std::nullopt, {"--help", "start", "two words"}},
      {"empty", std::string(), {}},
      {"not a socket address", std::string("relative/notify"), {"-v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process process(SERVICE, c.args, c.notify_socket, directory_.path());
    const auto status = process.wait_for_end();
    EXPECT_TRUE(exited_with(status, 1)) << describe(status);
    const std::string error = process.standard_error();
    EXPECT_TRUE(error.starts_with("Error: ")) << error;
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), error.size() - 1) << "not exactly one line: " << error;
    EXPECT_NE(error.find("systemd"), std::string::npos) << error;
    EXPECT_EQ(process.standard_output(), "");
  }
}

// A service that others could replace would launch whatever they like: it
// refuses to run from there, with one "Error: " line and status 1, before
// it listens or tells the service manager anything.
TEST_F(ServiceTest, RefusesToRunFromWhereOthersCanChangeIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> folders;  // made in order
    mode_t mode;                                          // of the executable
    std::string error;                                    // its start, after the folder's path
  };
  const std::string root = std::filesystem::canonical(directory_.path()).string();
  const Case cases[] = {
      {"folder writable by everyone",
       {{"open", 0777}},
       0755,
       "Error: the folder " + root + "/open can be changed by everyone; "},
      {"executable writable by its group",
       {{"group", 0755}},
       0775,
       "Error: its own executable " + root + "/group/zelvora-helper can be changed by "},
      {"program folder directly in a sticky folder",
       {{"sticky", 01777}, {"sticky/app", 0755}},
       0755,
       "Error: the folder " + root + "/sticky can be changed by everyone; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path folder = root;
    for (const auto& [name, mode] : c.folders) {
      folder = std::filesystem::path(root) / name;
      std::filesystem::create_directory(folder);
      ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    }
    const std::filesystem::path copy = folder / "zelvora-helper";
    test::copy_file(SERVICE, copy);
    ASSERT_EQ(::chmod(copy.c_str(), c.mode), 0);

    auto bound = NotifyListener::bind("@untrusted/" + std::to_string(::getpid()));
    ASSERT_TRUE(std::holds_alternative<NotifyListener>(bound)) << std::get<std::string>(bound);
    NotifyListener& listener = std::get<NotifyListener>(bound);
    Process process(copy.string(), {}, listener.notify_socket(), directory_.path());
    const auto status = process.wait_for_end();
    EXPECT_TRUE(exited_with(status, 1)) << describe(status);
    EXPECT_FALSE(listener.wait(0).has_value()) << "it told the service manager something";
    const std::string error = process.standard_error();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << "not exactly one line: " << error;
  }
}

// What a socket unit opens, and what an impostor tries: a blocking socket
// bound to `address` at `port`, listening for a stream socket; -1 when that
// cannot be done.
int open_socket(const char* address, std::uint16_t port, int type = SOCK_STREAM) {
  return bound_socket(address, port, type);
}

// A connection to `address` at the control port that has sent GET /ping
// with `host`; -1 when nothing accepts.
int send_ping(const char* address, const std::string& host) {
  sockaddr_storage storage{};
  const socklen_t length = socket_address(address, control::CONTROL_PORT, storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval guard{60, 0};  // a hang guard, not a measurement
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  const std::string request = "GET /ping HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends on `fd` until it closes; closes `fd`.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[1024];
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// Socket activation: the sockets outlive every process of the service, so
// the port is never free and a client that connects between two of them is
// answered by the next.
TEST_F(ServiceTest, ServesThePassedSocketsWhichOutliveIt) {
  const int ipv4 = open_socket("127.0.0.1", control::CONTROL_PORT);
  ASSERT_GE(ipv4, 0) << std::strerror(errno);
  const int ipv6 = open_socket("::1", control::CONTROL_PORT);
  if (ipv6 < 0) {
    ::close(ipv4);
    GTEST_SKIP() << "no ::1 in this network namespace (IPv6 is off)";
  }
  const PassedSockets passed{{ipv4, ipv6}, "control:control"};
  const std::string digest(accepted_digest);

  auto ready = start_under_notify_socket(SERVICE, "zelvora-host-test", directory_.path(), listener_, service_, passed);
  ASSERT_TRUE(ready) << "no notification; stderr: " << service_->standard_error();
  EXPECT_EQ(ready->message, "READY=1");
  EXPECT_NE(read_to_end(send_ping("127.0.0.1", "127.0.0.1:47890")).find(digest), std::string::npos);
  EXPECT_NE(read_to_end(send_ping("::1", "[::1]:47890")).find(digest), std::string::npos);
  EXPECT_NE(read_to_end(send_ping("::1", "localhost:47890")).find(digest), std::string::npos);
  expect_stop_by(SIGTERM);
  EXPECT_EQ(test::without_log_records(service_->standard_error()), "")
      << "nothing to say when both addresses were passed";

  // Between two processes: nobody else can listen, and a client's request
  // waits for the next process.
  for (const char* address : {"127.0.0.1", "::1"}) {
    EXPECT_EQ(open_socket(address, control::CONTROL_PORT), -1) << address << " was free between two processes";
    EXPECT_EQ(errno, EADDRINUSE) << address;
  }
  const int waiting = send_ping("127.0.0.1", "127.0.0.1:47890");
  ASSERT_GE(waiting, 0) << "the held socket did not take the connection";

  service_.reset();
  listener_.reset();
  ready = start_under_notify_socket(SERVICE, "zelvora-host-test", directory_.path(), listener_, service_, passed);
  ASSERT_TRUE(ready) << "no notification; stderr: " << service_->standard_error();
  EXPECT_NE(read_to_end(waiting).find(digest), std::string::npos) << "the waiting client was not answered";
  expect_stop_by(SIGTERM);
  ::close(ipv4);
  ::close(ipv6);
}

// The socket unit binds [::1] even where the loopback interface has no ::1
// (FreeBind=): the service serves it, says that it cannot be reached, and
// answers on 127.0.0.1.
TEST_F(ServiceTest, SaysSoWhenThePassedIpv6ListenerCannotBeReached) {
  {
    std::ofstream off("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
    off << "1\n";
  }
  if (open_socket("::1", 0) >= 0) GTEST_SKIP() << "IPv6 cannot be switched off in this network namespace";
  const int ipv4 = open_socket("127.0.0.1", control::CONTROL_PORT);
  ASSERT_GE(ipv4, 0) << std::strerror(errno);
  const int ipv6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(control::CONTROL_PORT);
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::setsockopt(ipv6, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on), 0) << std::strerror(errno);
  ASSERT_EQ(::setsockopt(ipv6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  ASSERT_EQ(::bind(ipv6, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(ipv6, 16), 0);

  auto ready = start_under_notify_socket(SERVICE, "zelvora-host-test", directory_.path(), listener_, service_,
                                         PassedSockets{{ipv4, ipv6}, "control:control"});
  ASSERT_TRUE(ready) << "no notification; stderr: " << service_->standard_error();
  EXPECT_NE(read_to_end(send_ping("127.0.0.1", "127.0.0.1:47890")).find(accepted_digest), std::string::npos);
  expect_stop_by(SIGTERM);
  EXPECT_EQ(test::without_log_records(service_->standard_error()),
            "[::1]:47890 is held for the service, but ::1 is not available on this machine: serving on "
            "127.0.0.1:47890 alone until it is\n");
  ::close(ipv4);
  ::close(ipv6);
}

// Passed descriptors it cannot serve: one "Error: " line, status 1, no
// report, no listener of its own.
TEST_F(ServiceTest, RefusesPassedSocketsItCannotServe) {
  struct Case {
    const char* name;
    std::function<int()> open;
    std::string names;
    std::string reason;
  };
  const Case cases[] = {
      {"UDP", [] { return open_socket("127.0.0.1", control::CONTROL_PORT, SOCK_DGRAM); }, "control",
       "descriptor 3 (\"control\") is not a TCP socket"},
      {"another port", [] { return open_socket("127.0.0.1", control::CONTROL_PORT + 1); }, "control",
       "descriptor 3 (\"control\") listens on 127.0.0.1:47891, not on 127.0.0.1:47890 or [::1]:47890"},
      {"names for two", [] { return open_socket("127.0.0.1", control::CONTROL_PORT); }, "control:control",
       "LISTEN_FDNAMES holds 2 names for the 1 descriptors of LISTEN_FDS (\"control:control\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.open();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    auto bound = NotifyListener::bind("@zelvora-host-test/" + std::to_string(::getpid()));
    ASSERT_TRUE(std::holds_alternative<NotifyListener>(bound)) << std::get<std::string>(bound);
    NotifyListener listener = std::move(std::get<NotifyListener>(bound));
    Process process(SERVICE, {}, listener.notify_socket(), directory_.path(), {}, PassedSockets{{fd}, c.names});
    const auto status = process.wait_for_end();
    ::close(fd);
    EXPECT_TRUE(exited_with(status, 1)) << describe(status);
    EXPECT_FALSE(listener.receive()) << "reported ready";
    EXPECT_EQ(process.standard_error(), "Error: the sockets systemd passed cannot be served: " + c.reason +
                                            "; zelvora-helper.socket must listen on 127.0.0.1:47890 and [::1]:47890 "
                                            "(ListenStream=) and name them control (FileDescriptorName=)\n");
  }
}

}  // namespace
}  // namespace zelvora::test
