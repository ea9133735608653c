// Test support: child processes, waiting for the control port and a libcurl
// client.

#include "service_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "control/control_server.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

// Starts a program with posix_spawn, polls it until it listens or ends, and sends it HTTP requests
// on loopback. A Process redirects the child's output into files and caches its wait status, which
// the polling, the readiness check and the destructor share. For a program that reports readiness,
// the notify socket is bound before the spawn and its first message awaited. Failures to start
// throw, while failed HTTP transfers come back inside the reply.
extern char** environ;

namespace zelvora::test {
namespace {

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* target) {
  // libcurl may call this several times for one reply, and a return value other than the bytes
  // offered aborts the transfer.
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Distinct capture files for the processes of one test.
unsigned next_capture_number() {
  // A Process takes two numbers: the first writes stdout.1 and stderr.2, the second stdout.3 and
  // stderr.4.
  static unsigned number = 0;
  return ++number;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::optional<std::string>& notify_socket, const std::filesystem::path& directory,
                 const std::filesystem::path& working_directory, const std::optional<PassedSockets>& passed)
    : stdout_path_(directory / ("stdout." + std::to_string(next_capture_number()))),
      stderr_path_(directory / ("stderr." + std::to_string(next_capture_number()))) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // Values inherited from whatever runs the tests would otherwise reach the child beside, or
    // instead of, the ones added below.
    if (!variable.starts_with("NOTIFY_SOCKET=") && !variable.starts_with("LISTEN_")) environment.emplace_back(*entry);
  }
  if (notify_socket) environment.push_back("NOTIFY_SOCKET=" + *notify_socket);
  std::vector<std::string> arguments{program};
  if (passed) {
    environment.push_back("LISTEN_FDS=" + std::to_string(passed->fds.size()));
    environment.push_back("LISTEN_FDNAMES=" + passed->names);
    // The shell takes the program as $0 and the args appended below as "$@". Since exec keeps the
    // process ID, $$ is also the program's ID and equals pid_.
    arguments = {"/bin/sh", "-c", "LISTEN_PID=$$; export LISTEN_PID; exec \"$0\" \"$@\"", program};
  }
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  // These pointers refer into the strings, so environment must not change from here until the
  // spawn.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in order: the capture files are opened before the directory changes, so a relative
  // `directory` still means the test's own.
  if (!working_directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  // Moved out of the way of 3, 4, ... first, so no dup2 overwrites a source.
  std::vector<int> moved;
  if (passed) {
    // With fds {4, 3}, copying 4 straight onto 3 would lose the second socket. The copies at 100
    // or above close on exec, while dup2 leaves 3, 4, ... open in the program.
    for (const int fd : passed->fds) moved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
    for (std::size_t i = 0; i < moved.size(); ++i) {
      posix_spawn_file_actions_adddup2(&actions, moved[i], 3 + static_cast<int>(i));
    }
  }
  const int error = ::posix_spawn(&pid_, arguments.front().c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  for (const int fd : moved) ::close(fd);
  // Thrown after the cleanup because no destructor runs for a half-built Process. With passed
  // sockets only a failure to start the shell shows here; a failed exec of the program appears as
  // the shell's exit status.
  if (error != 0) throw std::runtime_error("cannot start " + program);
}

Process::~Process() {
  // A set status_ means the process was already reaped and its ID may belong to another one, so it
  // must not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
}

std::optional<int> Process::wait_for_end(std::chrono::milliseconds guard) {
  wait_until(
      [this] {
        int status = 0;
        // Reaping works only once, hence the cached status_. It is the raw wait status: exit code
        // 3 is stored as 768, death by SIGKILL as 9.
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
      },
      guard);
  return status_;
}

// Not const: a process found to have ended is reaped here, and its status is kept for later calls.
bool Process::running() { return !wait_for_end(std::chrono::milliseconds(0)); }

std::string Process::standard_output() const { return read_file(stdout_path_); }
std::string Process::standard_error() const { return read_file(stderr_path_); }

void become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("PR_SET_CHILD_SUBREAPER failed");
}

bool wait_until_listening(Process& process) {
  bool connected = false;
  wait_until([&] {
    const int fd = connect_to_loopback(control::CONTROL_PORT);
    connected = fd >= 0;
    if (connected) ::close(fd);
    // An early death ends the polling at once, so the result is `connected`, not the outcome of
    // the wait.
    return connected || !process.running();
  });
  return connected;
}

std::optional<NotifyListener::Notification> start_under_notify_socket(const std::string& program,
                                                                      const std::string& tag,
                                                                      const std::filesystem::path& directory,
                                                                      std::optional<NotifyListener>& listener,
                                                                      std::optional<Process>& process,
                                                                      const std::optional<PassedSockets>& passed) {
  auto bound = NotifyListener::bind("@" + tag + "/" + std::to_string(::getpid()));
  if (auto* failure = std::get_if<std::string>(&bound)) throw std::runtime_error(*failure);
  listener.emplace(std::move(std::get<NotifyListener>(bound)));
  // emplace first destroys, and so kills, a process already held in the optional.
  process.emplace(program, std::vector<std::string>{}, listener->notify_socket(), directory, std::filesystem::path{},
                  passed);
  return listener->wait(static_cast<int>(std::chrono::milliseconds(HANG_GUARD).count()));
}

HttpReply http_request(Protocol protocol, const std::string& method, const std::string& target, const std::string& body,
                       const std::string& content_type) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  const std::string url = "http://127.0.0.1:" + std::to_string(control::CONTROL_PORT) + target;
  curl_slist* headers = nullptr;
  if (!content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   protocol == Protocol::H2c ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // The explicit size lets a body contain NUL bytes. libcurl does not copy it, so `body` must
    // outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // This option counts seconds and gets the bare count, so HANG_GUARD must stay a duration in
  // seconds.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(HANG_GUARD.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode result = curl_easy_perform(curl);
  // An HTTP error such as 404 is still CURLE_OK and lands in status; only a failed transfer leaves
  // status 0.
  if (result == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    // The string belongs to the curl handle, so it is copied before the cleanup; it is null when
    // the reply had no Content-Type.
    if (type != nullptr) reply.content_type = type;
  } else {
    reply.curl_error = curl_easy_strerror(result);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace zelvora::test
