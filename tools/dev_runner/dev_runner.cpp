// zelvora-dev-runner: plays systemd for the service during development.
//
//   zelvora-dev-runner SERVICE_EXECUTABLE DEMO_CHILD
//
// Creates a notify socket, starts SERVICE_EXECUTABLE in a process group of its
// own with NOTIFY_SOCKET naming that socket, waits for READY=1 from it and
// prints where the service listens and how to try it (DEMO_CHILD is the
// program the example start request launches). Ctrl-C (SIGINT), SIGTERM and
// SIGHUP become one SIGTERM for the service alone, the way systemd stops a
// unit with KillMode=process, so a child the service started keeps running.
// Exits with the service's exit status (128 + N when signal N killed it).
//
// Single-threaded: every event (a notification, a signal, the service's end)
// comes through one poll loop.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "notify_listener.hpp"
#include "runner_text.hpp"

extern char** environ;

namespace {

using zelvora::NotifyListener;

constexpr int EXIT_RUNNER_FAILED = 125;  // as env(1) and friends report their own failures

void say(const std::string& line) { std::fprintf(stderr, "zelvora-dev-runner: %s\n", line.c_str()); }

[[noreturn]] void fail(const std::string& what) {
  say(what);
  std::exit(EXIT_RUNNER_FAILED);
}

std::string errno_text(int error) {
  return zelvora::platform::describe_os_error(zelvora::platform::OsError{static_cast<std::uint32_t>(error)});
}

sigset_t runner_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, signal_number);
  return set;
}

// A private directory for the notify socket, removed with its contents at the end.
class SocketDirectory {
 public:
  SocketDirectory() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/zelvora-dev-runner.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      fail("cannot create a directory for the notify socket: " + errno_text(errno));
    path_ = pattern;
  }
  SocketDirectory(const SocketDirectory&) = delete;
  SocketDirectory& operator=(const SocketDirectory&) = delete;
  ~SocketDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string socket_path() const { return path_ + "/notify"; }

 private:
  std::string path_;
};

// The runner's environment with NOTIFY_SOCKET replaced.
std::vector<std::string> service_environment(const std::string& notify_socket) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("NOTIFY_SOCKET=")) continue;
    entries.emplace_back(*entry);
  }
  entries.push_back("NOTIFY_SOCKET=" + notify_socket);
  return entries;
}

// Starts the service as systemd would: no arguments, a new process group,
// nothing blocked and every signal at its default. -1 when it cannot be started.
pid_t start_service(const std::string& executable, const std::string& notify_socket) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<std::string> environment = service_environment(notify_socket);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argv0 = executable;
  char* argv[] = {argv0.data(), nullptr};

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, executable.c_str(), nullptr, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    say("cannot start " + executable + ": " + errno_text(error));
    return -1;
  }
  return pid;
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return EXIT_RUNNER_FAILED;
}

std::string describe_end(int wait_status) {
  const std::string status = "exit status " + std::to_string(exit_status_of(wait_status));
  if (WIFSIGNALED(wait_status)) {
    return "the service was killed by signal " + std::to_string(WTERMSIG(wait_status)) + " (" + status + ")";
  }
  return "the service ended with " + status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVICE_EXECUTABLE DEMO_CHILD\n", argc > 0 ? argv[0] : "zelvora-dev-runner");
    return 2;
  }
  char demo_child[PATH_MAX];
  if (::realpath(argv[2], demo_child) == nullptr)
    fail(std::string("cannot find ") + argv[2] + ": " + errno_text(errno));

  // Signals are taken through a signalfd from here on; the service gets them
  // back at their defaults through posix_spawn.
  const sigset_t signals = runner_signals();
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) fail("sigprocmask: " + errno_text(errno));
  zelvora::platform::UniqueHandle signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd) fail("signalfd: " + errno_text(errno));

  SocketDirectory directory;
  auto bound = NotifyListener::bind(directory.socket_path());
  if (auto* error = std::get_if<std::string>(&bound)) fail("cannot create the notify socket: " + *error);
  NotifyListener listener = std::move(std::get<NotifyListener>(bound));

  const pid_t service = start_service(argv[1], listener.notify_socket());
  if (service < 0) return EXIT_RUNNER_FAILED;
  say("started " + std::string(argv[1]) + " (pid " + std::to_string(service) +
      "), waiting for it to report READY=1 on " + listener.notify_socket());

  bool ready = false;
  bool stop_sent = false;
  for (;;) {
    pollfd entries[] = {{listener.fd(), POLLIN, 0}, {static_cast<int>(signal_fd.get()), POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll: " + errno_text(errno));
    }

    while (auto notification = listener.receive()) {
      // Only the service's own process speaks for it, as with NotifyAccess=main.
      if (notification->sender != service || ready || !zelvora::reports_ready(notification->message)) continue;
      ready = true;
      std::fputs(zelvora::ready_banner(service, demo_child).c_str(), stdout);
      std::fflush(stdout);
    }

    signalfd_siginfo info{};
    while (::read(static_cast<int>(signal_fd.get()), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGCHLD) {
        int wait_status = 0;
        if (::waitpid(service, &wait_status, WNOHANG) == service) {
          say(describe_end(wait_status) + (ready ? "" : " before it reported READY=1"));
          return exit_status_of(wait_status);
        }
      } else if (!stop_sent) {
        // The service alone: not its process group, so its child lives on.
        stop_sent = true;
        say("stopping the service (SIGTERM to pid " + std::to_string(service) + ")");
        ::kill(service, SIGTERM);
      }
    }
  }
}
