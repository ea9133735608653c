#pragma once
// Test support for running the real service executable (and the development
// runner) as child processes of the test: start with a chosen environment,
// capture standard output and error in files, wait with hang guards, and talk
// HTTP to the control port with libcurl.
//
// Thread safety: each object belongs to the test that made it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "notify_listener.hpp"
#include "support/wait.hpp"

namespace zelvora::test {

// Descriptors handed to a program the way systemd hands over a socket unit's:
// as descriptors 3, 4, ... with LISTEN_PID (the program's own process ID),
// LISTEN_FDS and LISTEN_FDNAMES set.
struct PassedSockets {
  std::vector<int> fds;  // the test's descriptors, left open in the test
  std::string names;     // LISTEN_FDNAMES
};

// A started program. The destructor kills it (SIGKILL) if it still runs.
class Process {
 public:
  // Starts `program` with `args`, the test's environment minus NOTIFY_SOCKET
  // and the LISTEN_ variables, plus `notify_socket` when given, standard
  // input /dev/null and standard output and error captured in files under
  // `directory`, in `working_directory` (the test's own when empty), with
  // `passed` handed over when given (through /bin/sh, which sets LISTEN_PID
  // to its own ID and then execs the program).
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::optional<std::string>& notify_socket, const std::filesystem::path& directory,
          const std::filesystem::path& working_directory = {}, const std::optional<PassedSockets>& passed = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // The wait status once the process has ended; nullopt if it still runs
  // after `guard`.
  std::optional<int> wait_for_end(std::chrono::milliseconds guard = HANG_GUARD);
  bool running();
  std::string standard_output() const;
  std::string standard_error() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

// Makes this test process the reaper of orphaned descendants, so a child the
// service started becomes the test's child once the service has ended.
void become_subreaper();

// Polls until a TCP connection to 127.0.0.1:CONTROL_PORT succeeds or `process`
// ends. True when the port accepts connections.
bool wait_until_listening(Process& process);

// Starts `program` (no arguments, in `directory`) under a fresh abstract
// notify socket named after `tag` and this test process, kept in `listener`,
// with the process in `process`. Returns its first notification; nullopt
// when none came within HANG_GUARD. Throws when the socket cannot be bound.
// With `passed`, the program is handed those sockets (PassedSockets).
std::optional<NotifyListener::Notification> start_under_notify_socket(const std::string& program,
                                                                      const std::string& tag,
                                                                      const std::filesystem::path& directory,
                                                                      std::optional<NotifyListener>& listener,
                                                                      std::optional<Process>& process,
                                                                      const std::optional<PassedSockets>& passed = {});

enum class Protocol { Http1, H2c };
inline void PrintTo(Protocol protocol, std::ostream* out) { *out << (protocol == Protocol::H2c ? "h2c" : "HTTP/1.1"); }

// A start request's JSON body; `path` and `arg` must need no JSON escaping.
inline std::string start_body(const std::string& path, const std::string& arg) {
  return "{\"path\": \"" + path + "\", \"arg\": \"" + arg + "\"}";
}

struct HttpReply {
  long status = 0;  // 0: no reply (curl_error says why)
  std::string body;
  std::string content_type;
  std::string curl_error;
};

// One request to http://127.0.0.1:CONTROL_PORT`target`; HTTP/2 by prior
// knowledge for H2c. `content_type` is sent only when not empty.
HttpReply http_request(Protocol protocol, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& content_type = "");

}  // namespace zelvora::test
