// The service host on Linux: the process entry's side of the systemd
// protocol. The main thread blocks the control signals, checks that a service
// manager started the process, starts service_main on a thread of its own and
// then receives control signals for the life of the process.
// Thread safety: runs on the main thread, before and after the only thread it
// starts.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "control/access_policy.hpp"
#include "platform/process.hpp"
#include "service/linux/control_signals.hpp"
#include "service/linux/notify_socket.hpp"
#include "service/linux/service_main.hpp"
#include "service/service_host.hpp"

namespace zelvora::service {
namespace {

// Exit status when the process was not started by a service manager, and when
// the service body ended while the process was still meant to serve.
constexpr int EXIT_NOT_SERVING = 1;

void write_error_line(std::string_view what_failed) {
  const std::string line = "Error: " + std::string(what_failed) + "; start " + std::string(SERVICE_NAME) +
                           " under systemd (systemctl start zelvora-helper) or with the development runner"
                           " (scripts/run)\n";
  // One write of the whole line; a failed write is ignored.
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int run_service_host() {
  take_control_signals();

  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  if (notify_socket == nullptr || *notify_socket == '\0') {
    write_error_line("not started by a service manager: NOTIFY_SOCKET is not set");
    return EXIT_NOT_SERVING;
  }
  std::optional<NotifyAddress> notify_address = parse_notify_address(notify_socket);
  if (!notify_address) {
    write_error_line("NOTIFY_SOCKET does not name a Unix socket (an absolute path, or @name for an abstract one)");
    return EXIT_NOT_SERVING;
  }
  // The address is all the service needs of the variable. A launched program
  // inherits the environment and must not speak for the service, so the
  // variable goes now, while this is the only thread: changing the
  // environment is unsafe once other threads may read it.
  ::unsetenv("NOTIFY_SOCKET");
  // The same for the administrator's access policy.
  control::AccessPolicy policy = control::take_access_policy_from_environment();

  // A service whose body has ended serves nothing; ending the process lets
  // systemd see the failure (and restart the service) instead of a process
  // that still looks healthy.
  std::thread([address = std::move(*notify_address), policy = std::move(policy)]() mutable {
    service_main(std::move(address), std::move(policy));
    platform::end_process(EXIT_NOT_SERVING);
  }).detach();

  dispatch_control_signals();
}

}  // namespace zelvora::service
