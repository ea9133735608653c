// zelvoractl against the real service, end to end. Every test runs in a
// private network namespace (see tests/service/linux/in_private_network.sh), so
// 127.0.0.1:47890 is the service's own; the service is started as systemd
// starts it, under a notify socket the test listens on.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/accepted_digest.hpp"
#include "notify_listener.hpp"
#include "platform/file.hpp"
#include "service_process.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zelvora::test {
namespace {

namespace fs = std::filesystem;

const std::string SERVICE = ZELVORA_HELPER_EXECUTABLE;
// The program whose bytes have the accepted digest: copies of it pass the digest check, so only
// their place or their mode can make a start fail.
const std::string HELPER_CHILD = ZELVORA_HELPER_CHILD;
const std::string ZELVORACTL = ZELVORACTL_EXECUTABLE;
const std::string ACCEPTED(accepted_digest);

struct CtlRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Works out the expected digest from the bytes the test itself wrote, so that messages can be
// compared in full.
std::string sha256_hex(std::string_view content) {
  platform::Sha256 hash;
  hash.update(std::as_bytes(std::span(content.data(), content.size())));
  std::string hex;
  for (const std::uint8_t byte : hash.finish()) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    // The high four bits come first: the byte 0xA7 gives "a" and then "7". A byte below 0x10 keeps
    // its leading zero, so the result has two digits for each byte.
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 0x0F];
  }
  return hex;
}

// A folder of the test's own with the mode given, in the test's 0755 folder
// under /tmp: the folders above it pass the trusted-location rule.
fs::path make_folder(const fs::path& parent, const std::string& name, mode_t mode) {
  fs::path folder = parent / name;
  fs::create_directory(folder);
  // create_directory applies the process's umask, so the mode is set afterwards; with a umask of
  // 022 a folder meant to be 0777 would otherwise end up 0755.
  EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
  return folder;
}

fs::path write_file(const fs::path& path, const std::string& content, mode_t mode) {
  // The stream is a temporary, so the file is written out and closed at the end of this statement.
  // Linux refuses to execute a file that is still open for writing.
  std::ofstream(path, std::ios::binary) << content;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// Copies the accepted program, so its digest matches, and then sets the mode whatever the source
// file had. A mode of 0644 gives a file that is accepted but cannot be executed.
fs::path copy_helper_child(const fs::path& folder, mode_t mode = 0755) {
  fs::path copy = folder / "program";
  fs::copy_file(HELPER_CHILD, copy, fs::copy_options::overwrite_existing);
  EXPECT_EQ(::chmod(copy.c_str(), mode), 0);
  return copy;
}

// Lines "PREFIX-FIRST" to "PREFIX-LAST" written by the helper child, which
// then sleeps: the service's single argument in the child's action form.
std::string numbered_lines_arg(const std::string& prefix, int first, int last) {
  std::string arg = "actions:";
  for (int number = first; number <= last; ++number) {
    // The argument carries a backslash and an "n", not a line feed. For "line", 1 and 2 the result
    // is: actions:--stderr line-1\n --stderr line-2\n --sleep 60000.
    arg += "--stderr " + prefix + "-" + std::to_string(number) + "\\n ";
  }
  return arg + "--sleep 60000";
}

// What `zelvoractl logs` should print for those lines: for "line", 51 and 53 that is line-51,
// line-52 and line-53, each ended by a line feed. The result is empty when `last` is below
// `first`.
std::string numbered_lines(const std::string& prefix, int first, int last) {
  std::string lines;
  for (int number = first; number <= last; ++number) lines += prefix + "-" + std::to_string(number) + "\n";
  return lines;
}

// A stand-in for the service on another port that answers every request
// with `reply` (or with nothing at all when it is empty), for the replies
// the real service never gives.
class FakeService {
 public:
  // The port is fixed, so only one FakeService can listen at a time; a second one alive beside it
  // would throw in its constructor.
  static constexpr std::uint16_t PORT = 47891;

  // The socket is already listening when the constructor returns, so a client may connect at once,
  // even before the thread reaches accept4.
  explicit FakeService(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The server side closes answered connections first, which can leave them in TIME_WAIT.
    // Without SO_REUSEADDR the next FakeService could then fail to bind the same port.
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot listen on the fake service's port");
    }
    // Started last, because serve() uses the listening socket and the reply from its first moment.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread holds `this` and the destructor closes the socket, so a copy would share both.
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService() {
    // The order matters. The flag ends the loop between connections, and the shutdown wakes a
    // thread blocked in accept4. The socket is closed only after the join, so the thread cannot
    // use a descriptor number that has since been given to something else.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Waits for a connection still being served, so a client of a silent FakeService must have
    // ended before the object goes away. ctl() ensures that by running zelvoractl to its end.
    thread_.join();
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(PORT); }

 private:
  // Serves one connection at a time, on the thread started by the constructor.
  void serve() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The way out after the destructor's shutdown; any other accept failure ends the thread as
      // well.
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      // Reads up to the blank line that ends the request's headers. The pieces are collected in
      // `request`, so an end mark split over two reads is still found. A body is not waited for.
      while (!contains(request, "\r\n\r\n")) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        // Zero means the client closed its side, a negative value that the read failed; neither
        // will bring more of the request.
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      // An empty reply stands for silence, which lets a test reach the client's own timeout. In
      // the other branch MSG_NOSIGNAL keeps a client that has already gone from ending the whole
      // test process with SIGPIPE.
      if (reply_.empty()) {
        // Holds the connection without answering until the client gives up.
        while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
      } else {
        ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(connection);
    }
  }

  std::string reply_;
  int listener_ = -1;
  // Written by the thread that destroys the object and read by the serving thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// GoogleTest makes a new fixture object for each test, so each one has its own folder and, if it
// calls start_service(), its own service with an empty log.
class Zelvoractl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a private network the fixed ports could belong to the machine's own programs.
    // Skipping in SetUp also keeps the test body from running.
    if (std::getenv("ZELVORA_NO_PRIVATE_NETWORK") != nullptr) {
      GTEST_SKIP() << "needs a private network namespace (root, or unprivileged user namespaces)";
    }
    become_subreaper();
  }

  // A failed ASSERT returns from this function only, so the tests call it inside
  // ASSERT_NO_FATAL_FAILURE to stop there too.
  void start_service() {
    ASSERT_TRUE(start_under_notify_socket(SERVICE, "zelvoractl-test", directory_.path(), listener_, service_))
        << "no notification; stderr: " << service_->standard_error();
    // The notification alone is not taken as proof that the port answers; the tests connect right
    // after this.
    ASSERT_TRUE(wait_until_listening(*service_)) << service_->standard_error();
  }

  // Runs zelvoractl to its end in `directory` (this process's own when empty).
  CtlRun ctl(const std::vector<std::string>& arguments, const fs::path& directory = {}) {
    Process run(ZELVORACTL, arguments, std::nullopt, directory_.path(), directory);
    const std::optional<int> status = run.wait_for_end();
    EXPECT_TRUE(status) << "zelvoractl still runs";
    // A run that hangs or is ended by a signal gives -1, a code no test expects, so the comparison
    // in the caller fails as well.
    const int exit_code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return {exit_code, run.standard_output(), run.standard_error()};
  }

  // Whether the service answers GET /status, which start, stop and version
  // read; a service without it gets the replies of before.
  bool service_reports_status() { return !contains(ctl({"version"}).out, "version unknown"); }

  // Polls `zelvoractl logs` until its output holds `text`; returns the output.
  std::string wait_for_logs(const std::string& text) {
    // The child writes its lines in its own time after start has returned, so the log has to be
    // polled. At the deadline the last output is returned all the same, and the caller's
    // comparison then shows what was there.
    const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    std::string lines;
    while (std::chrono::steady_clock::now() < deadline) {
      lines = ctl({"logs"}).out;
      if (contains(lines, text)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }

  // Members are destroyed in reverse order: the service's process object first, then the notify
  // socket, and the folder last.
  TempDir directory_;
  std::optional<NotifyListener> listener_;
  std::optional<Process> service_;
};

// start_service() is not called, so nothing listens on the service's port and the commands that
// need it end with exit code 3.
TEST_F(Zelvoractl, ServiceDown) {
  const CtlRun ping = ctl({"ping"});
  EXPECT_EQ(ping.exit_code, 3);
  EXPECT_EQ(ping.out, "");
  EXPECT_TRUE(contains(ping.err, "cannot reach the service at 127.0.0.1:47890")) << ping.err;
  EXPECT_TRUE(contains(ping.err, "Start it with: systemctl start zelvora-helper")) << ping.err;

  const CtlRun status = ctl({"status"});
  EXPECT_EQ(status.exit_code, 3);
  // Unlike ping, status still prints its report on standard output, since being unreachable is
  // part of the answer.
  EXPECT_EQ(status.out, "address: 127.0.0.1:47890\nreachable: no\n");

  const CtlRun stop = ctl({"--json", "stop"});
  EXPECT_EQ(stop.exit_code, 3);
  EXPECT_TRUE(stop.out.starts_with(R"({"command":"stop","address":"127.0.0.1:47890","exit_code":3,"error":)"))
      << stop.out;
  EXPECT_EQ(ctl({"logs", "--follow", "--timeout", "1", "--address", "127.0.0.1:1"}).exit_code, 3)
      << "an unreachable service at the start ends --follow";

  // check needs no service: it compares with the built-in digest.
  const CtlRun check = ctl({"check", HELPER_CHILD});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_TRUE(contains(check.out, "cannot be reached; compared with the digest built into zelvoractl")) << check.out;
  EXPECT_TRUE(contains(check.out, HELPER_CHILD + ": would be launched")) << check.out;

  // Usage errors are found before any connection is tried: with the service down, an attempt to
  // connect would have given 3 instead of 2.
  EXPECT_EQ(ctl({}).exit_code, 2);
  EXPECT_EQ(ctl({"start"}).exit_code, 2);
}

TEST_F(Zelvoractl, PingStatusStartStop) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  const CtlRun ping = ctl({"ping"});
  EXPECT_EQ(ping.exit_code, 0);
  EXPECT_EQ(ping.out, ACCEPTED + "\n");
  // --json is accepted after the command as well as before it.
  EXPECT_EQ(ctl({"ping", "--json"}).out,
            R"({"command":"ping","address":"127.0.0.1:47890","digest":")" + ACCEPTED + "\"}\n");

  const CtlRun status = ctl({"status"});
  EXPECT_EQ(status.exit_code, 0);
  // The start time differs from run to run, so only the text before and after it is compared.
  EXPECT_TRUE(status.out.starts_with("address: 127.0.0.1:47890\nreachable: yes\npinned digest: " + ACCEPTED +
                                     "\nversion: " ZELVORA_VERSION "\nrunning since: "))
      << status.out;
  EXPECT_TRUE(status.out.ends_with("\nprogram: none running\n")) << status.out;

  // A sleeping child, stopped: it is gone once stop has returned. start and
  // stop name its PID when the service reports its status.
  const bool reports_status = service_reports_status();
  const fs::path pid_file = directory_.path() / "child.pid";
  // The child writes its own PID to a file, which gives the test a number to hold against the one
  // zelvoractl prints.
  const CtlRun start = ctl({"start", HELPER_CHILD, "actions:--pid-file " + pid_file.string() + " --sleep 60000"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  const pid_t child = static_cast<pid_t>(wait_for_pid_file(pid_file.string()));
  ASSERT_GT(child, 0);
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(child, 0), 0);
  // Both streams are joined, so an empty expectation also proves that nothing went to standard
  // error.
  EXPECT_EQ(start.out + start.err, reports_status ? "started PID " + std::to_string(child) + "\n" : "");

  // A second start replaces it.
  const fs::path second_pid_file = directory_.path() / "second.pid";
  // The same kind of argument, this time after "--": both forms have to reach the child unchanged.
  const CtlRun replace =
      ctl({"start", HELPER_CHILD, "--", "actions:--pid-file " + second_pid_file.string() + " --sleep 60000"});
  ASSERT_EQ(replace.exit_code, 0) << replace.err;
  const pid_t second = static_cast<pid_t>(wait_for_pid_file(second_pid_file.string()));
  EXPECT_EQ(replace.out + replace.err,
            reports_status ? "started PID " + std::to_string(second) + " (replaced PID " + std::to_string(child) + ")\n"
                           : "");

  const CtlRun stop = ctl({"stop"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out + stop.err, reports_status ? "stopped PID " + std::to_string(second) + "\n" : "");
  // A child that had ended but was not yet reaped would still be found by kill, so this also shows
  // that it was reaped before stop returned.
  EXPECT_EQ(::kill(second, 0), -1) << "the child still runs after stop";
  // Stopping when nothing runs is a success. With the status reply zelvoractl can tell that there
  // was nothing to stop and says so with a null pid; without it, it can only report
  // "stopped":true.
  const CtlRun again = ctl({"--json", "stop"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, reports_status ? R"({"command":"stop","address":"127.0.0.1:47890","outcome":"nothing_running",)"
                                        R"("pid":null,"stopped":false})"
                                        "\n"
                                      : R"({"command":"stop","address":"127.0.0.1:47890","stopped":true})"
                                        "\n");

  const CtlRun version = ctl({"version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(
      version.out.ends_with("service at 127.0.0.1:47890: " +
                            (reports_status ? std::string(ZELVORA_VERSION)
                                            : std::string("version unknown (a service older than GET /status)")) +
                            "\n"))
      << version.out;
}

TEST_F(Zelvoractl, RelativePathFromTheCallersDirectoryAndTheLogOnce) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  const fs::path child = HELPER_CHILD;
  // Two levels above the child, so the relative path has a folder in it and leads to the file only
  // from this directory. The start works only if zelvoractl resolves the path against its own
  // working directory.
  const fs::path caller = child.parent_path().parent_path();
  const std::string relative = fs::relative(child, caller).string();
  ASSERT_FALSE(relative.starts_with("/"));

  const CtlRun start = ctl({"start", relative, "actions:--stderr one\\n --stderr two\\n"}, caller);
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.err, "");

  // Each captured line once, where the reply shows an empty line after each.
  EXPECT_EQ(wait_for_logs("two\n"), "one\ntwo\n");
  EXPECT_EQ(ctl({"logs", "--raw"}).out, "one\n\ntwo\n");
  // -n counts from the newest line: 1 leaves "two", 0 prints nothing, and 5, more than the log
  // holds, prints all of it. No further waiting is needed, as the last line has already been seen.
  EXPECT_EQ(ctl({"logs", "-n", "1"}).out, "two\n");
  EXPECT_EQ(ctl({"logs", "-n", "0"}).out, "");
  EXPECT_EQ(ctl({"logs", "--lines=5"}).out, "one\ntwo\n");
  EXPECT_EQ(ctl({"logs", "--json"}).out, R"({"command":"logs","address":"127.0.0.1:47890","lines":["one","two"]})"
                                         "\n");
}

TEST_F(Zelvoractl, RefusalsAndLaunchErrorsAreExplained) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  // The folder and the file can be changed by their owner alone, so the digest is the only thing
  // wrong with this program.
  const fs::path folder = make_folder(directory_.path(), "bin", 0755);
  const std::string content = "#!/bin/sh\necho not the pinned program\n";
  const fs::path other = write_file(folder / "other", content, 0755);

  // The name is given relative to `folder`, yet the messages must show the full path.
  const CtlRun differs = ctl({"start", "other"}, folder);
  EXPECT_EQ(differs.exit_code, 1);
  EXPECT_EQ(differs.out, "");
  // The reason first, the service's sentence after it.
  EXPECT_EQ(differs.err,
            "zelvoractl: the service refused " + other.string() + "\nzelvoractl: likely reason: its SHA-256 is " +
                sha256_hex(content) + "; the service accepts " + ACCEPTED +
                "\nzelvoractl: the service said: The SHA256 hash of the program requesting execution "
                "is: " +
                sha256_hex(content) +
                ". The helper program only allows execution of applications with the SHA256 hash: " + ACCEPTED + ".\n");

  // The exit code stays 1 with --json; the outcome and the reasons move into the object on
  // standard output.
  const CtlRun json = ctl({"--json", "start", other.string()});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_TRUE(contains(json.out, R"("outcome":"refused")")) << json.out;
  EXPECT_TRUE(contains(json.out, R"("reasons":[{"kind":"digest_differs")")) << json.out;

  const CtlRun missing = ctl({"start", "absent"}, folder);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(contains(missing.err, "likely reason: no such file: " + (folder / "absent").string() + "\n"))
      << missing.err;

  const CtlRun directory = ctl({"start", folder.string()});
  EXPECT_EQ(directory.exit_code, 1);
  EXPECT_TRUE(contains(directory.err, "likely reason: " + folder.string() + " is a directory, not a regular file"))
      << directory.err;

  // The pinned bytes, but not executable: accepted, and the launch fails.
  const fs::path not_executable = copy_helper_child(make_folder(directory_.path(), "noexec", 0755), 0644);
  const CtlRun failed = ctl({"start", not_executable.string()});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.err.starts_with("zelvoractl: the service could not launch " + not_executable.string() + ": "))
      << failed.err;
  // A failed launch is not a refusal: no digest may be quoted and no reason guessed.
  EXPECT_FALSE(contains(failed.err, "SHA256")) << failed.err;
  EXPECT_FALSE(contains(failed.err, "likely reason")) << failed.err;
  EXPECT_TRUE(contains(ctl({"--json", "start", not_executable.string()}).out, R"("outcome":"launch_failed")"));
}

TEST_F(Zelvoractl, RefusalInAFolderOthersCanChange) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  // The bytes and the file's own mode are in order. The folder alone is at fault, because anyone
  // who can write to it can put another file in the program's place.
  const fs::path open_folder = make_folder(directory_.path(), "open", 0777);
  const fs::path program = copy_helper_child(open_folder);
  const CtlRun start = ctl({"start", program.string()});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_TRUE(contains(start.err, "likely reason: the folder " + open_folder.string() + " can be changed by everyone"))
      << start.err;
}

TEST_F(Zelvoractl, CheckFiles) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  const CtlRun matching = ctl({"check", HELPER_CHILD});
  EXPECT_EQ(matching.exit_code, 0) << matching.out;
  EXPECT_EQ(matching.out, HELPER_CHILD +
                              ": would be launched: its SHA-256 matches, and only administrators and the service's "
                              "account can change it or a folder above it\n");

  const fs::path folder = make_folder(directory_.path(), "bin", 0755);
  const fs::path other = write_file(folder / "other", "other bytes", 0755);
  // The folder is in order here, so the digest is the only reason listed, and the whole output can
  // be compared.
  const CtlRun differs = ctl({"check", "other"}, folder);
  EXPECT_EQ(differs.exit_code, 1);
  EXPECT_EQ(differs.out, other.string() + ": would not be launched:\n  its SHA-256 is " + sha256_hex("other bytes") +
                             "; the service accepts " + ACCEPTED + "\n");

  const fs::path open_folder = make_folder(directory_.path(), "open", 0777);
  const CtlRun open = ctl({"check", copy_helper_child(open_folder).string()});
  EXPECT_EQ(open.exit_code, 1);
  EXPECT_TRUE(contains(open.out, "  the folder " + open_folder.string() + " can be changed by everyone; ")) << open.out;

  const fs::path users_folder = make_folder(directory_.path(), "users", 0755);
  // Giving a folder away needs privileges, and uid 65534 may not exist in a user namespace. The
  // checks above have already run by then, but the test is reported as skipped.
  if (::chown(users_folder.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder to uid 65534 here";
  const CtlRun users = ctl({"--json", "check", copy_helper_child(users_folder).string()});
  EXPECT_EQ(users.exit_code, 1);
  EXPECT_TRUE(contains(users.out, R"("would_launch":false)")) << users.out;
  // The mode 0755 lets only the owner write, so it is the ownership that counts against this
  // folder. The account's name between "user " and "(uid 65534)" depends on the system and is left
  // out of the comparison.
  EXPECT_TRUE(contains(users.out, R"("details":{"path":")" + users_folder.string() + R"(","changeable_by":["user )"))
      << users.out;
  EXPECT_TRUE(contains(users.out, "(uid 65534)")) << users.out;
}

TEST_F(Zelvoractl, FollowAcrossAFullLogAndRestartsOfTheChild) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  // Started before the first child, so it begins with an empty log and has to see every line
  // arrive.
  Process follow(ZELVORACTL, {"logs", "--follow", "--interval", "0.05"}, std::nullopt, directory_.path());
  auto wait_for_follow = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    while (!contains(follow.standard_output(), text) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return contains(follow.standard_output(), text);
  };

  // Each start restarts the child. The second batch fills the 100-line log
  // past its end; the test waits until each batch is shown, so that fewer
  // lines than the log holds arrive between two polls.
  for (const auto& [first, last] : {std::pair{1, 60}, std::pair{61, 130}, std::pair{131, 150}}) {
    const CtlRun start = ctl({"start", HELPER_CHILD, numbered_lines_arg("line", first, last)});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    ASSERT_TRUE(wait_for_follow("line-" + std::to_string(last) + "\n")) << follow.standard_output();
  }
  EXPECT_EQ(ctl({"logs"}).out, numbered_lines("line", 51, 150)) << "the log holds the newest 100 lines";

  ::kill(follow.pid(), SIGTERM);
  // The output is compared only after the process has ended, so nothing can still be added to it.
  follow.wait_for_end();
  EXPECT_EQ(follow.standard_output(), numbered_lines("line", 1, 150));
  EXPECT_EQ(follow.standard_error(), "");
}

TEST_F(Zelvoractl, CheckComparesWithTheDigestTheRunningServicePins) {
  // Has the form of a digest, 64 hex digits, but differs from the built-in one.
  const std::string other(64, 'e');
  FakeService fake("HTTP/1.1 200 OK\r\nContent-Length: 64\r\nConnection: close\r\n\r\n" + other);
  const CtlRun check = ctl({"check", HELPER_CHILD, "--address", fake.address()});
  // The file matches the digest built into zelvoractl and is still turned down: when the service
  // answers, its digest decides.
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.out, "note: the service at " + fake.address() + " pins " + other +
                           ", not the digest built into zelvoractl (" + ACCEPTED + "); compared with the service's\n" +
                           HELPER_CHILD + ": would not be launched:\n  its SHA-256 is " + ACCEPTED +
                           "; the service accepts " + other + "\n");
}

TEST_F(Zelvoractl, UnexpectedReplies) {
  {
    // Each FakeService lives in its own block, so its port is free again before the next one binds
    // it.
    FakeService fake("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot here\n");
    const CtlRun ping = ctl({"ping", "--address", fake.address()});
    // Exit code 4 means that something answered but not usefully, in contrast to 3, where nothing
    // could be reached.
    EXPECT_EQ(ping.exit_code, 4);
    EXPECT_TRUE(contains(ping.err, "unexpected reply from " + fake.address() + " to GET /ping: HTTP 404 not here"))
        << ping.err;
  }
  {
    // The status is 200, so the body has to give it away: "hello" is neither a digest nor a log
    // entry ended by a line feed.
    FakeService fake("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_EQ(ctl({"ping", "--address", fake.address()}).exit_code, 4);
    EXPECT_EQ(ctl({"logs", "--address", fake.address()}).exit_code, 4) << "not one entry and one empty line";
    EXPECT_EQ(ctl({"stop", "--address", fake.address()}).exit_code, 4);
    // --raw passes the body on as it came, without checking its form.
    EXPECT_EQ(ctl({"logs", "--raw", "--address", fake.address()}).out, "hello");
  }
  {
    FakeService fake("");
    // The connection is accepted and the request read, so this is the wait for a reply running
    // out, not a failure to connect; hence 4 and not 3.
    const CtlRun silent = ctl({"ping", "--address", fake.address(), "--timeout", "0.2"});
    EXPECT_EQ(silent.exit_code, 4);
    EXPECT_TRUE(contains(silent.err, "no reply within 0.2 s")) << silent.err;
  }
}

}  // namespace
}  // namespace zelvora::test
