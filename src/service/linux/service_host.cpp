// The service host on Linux: the process entry's side of the systemd
// protocol. The main thread blocks the control signals, refuses to serve from
// an executable that others can change, takes the listeners systemd passed
// (socket activation) and checks them, checks that a service
// manager started the process, starts service_main on a thread of its own and
// then receives control signals for the life of the process.
// Thread safety: runs on the main thread, before and after the only thread it
// starts.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "control/access_policy.hpp"
#include "control/control_server.hpp"
#include "platform/process.hpp"
#include "platform/trusted_location.hpp"
#include "service/linux/child_keeping.hpp"
#include "service/linux/control_signals.hpp"
#include "service/linux/notify_socket.hpp"
#include "service/linux/passed_descriptors.hpp"
#include "service/linux/passed_listeners.hpp"
#include "service/linux/service_main.hpp"
#include "service/own_executable_check.hpp"
#include "service/service_host.hpp"

namespace zelvora::service {
namespace {

// Exit status when the executable is not where only root and the service can
// change it, when the process was not started by a service manager, and when
// the service body ended while the process was still meant to serve.
constexpr int EXIT_NOT_SERVING = 1;

void write_line(const std::string& line) {
  // One write of the whole line; a failed write is ignored.
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

void write_error_line(std::string_view what_failed) {
  write_line("Error: " + std::string(what_failed) + "; start " + std::string(SERVICE_NAME) +
             " under systemd (systemctl start zelvora-helper) or with the development runner (scripts/run)\n");
}

// Says so when the socket unit holds [::1] for the service on a machine
// without ::1: the service then serves on 127.0.0.1 alone, as it does when it
// listens by itself (where the server says so).
void note_unreachable_ipv6(const std::vector<control::ControlListener>& listeners) {
  for (const control::ControlListener& listener : listeners) {
    if (listener.address != platform::LoopbackAddress::ipv6 || ipv6_loopback_configured()) continue;
    write_line(control::loopback_authority(platform::LoopbackAddress::ipv6, control::CONTROL_PORT) +
               " is held for the service, but ::1 is not available on this machine: serving on " +
               control::loopback_authority(platform::LoopbackAddress::ipv4, control::CONTROL_PORT) +
               " alone until it is\n");
  }
}

// The listeners systemd's socket unit opened (none when the process was
// started without it), or nullopt once the reason they cannot be served has
// been written: a service that served anything else, or opened its own
// beside them, could answer where it must not or leave the port to others.
std::optional<PassedListeners> take_passed_listeners() {
  auto passed = take_passed_descriptors();
  std::string error;
  if (auto* descriptors = std::get_if<std::vector<PassedDescriptor>>(&passed)) {
    auto checked = check_passed_listeners(std::move(*descriptors), control::CONTROL_PORT);
    if (auto* listeners = std::get_if<PassedListeners>(&checked)) {
      note_unreachable_ipv6(listeners->listeners);
      return std::move(*listeners);
    }
    error = std::move(std::get<std::string>(checked));
  } else {
    error = std::move(std::get<std::string>(passed));
  }
  write_line("Error: the sockets systemd passed cannot be served: " + error +
             "; zelvora-helper.socket must listen on " +
             control::loopback_authority(platform::LoopbackAddress::ipv4, control::CONTROL_PORT) + " and " +
             control::loopback_authority(platform::LoopbackAddress::ipv6, control::CONTROL_PORT) +
             " (ListenStream=) and name them " + std::string(CONTROL_DESCRIPTOR_NAME) + " (FileDescriptorName=)\n");
  return std::nullopt;
}

}  // namespace

int run_service_host() {
  take_control_signals();

  // Checked before anything else is done or trusted.
  if (const std::string problem = own_executable_problem(platform::check_own_executable()); !problem.empty()) {
    write_line("Error: " + problem + "\n");
    return EXIT_NOT_SERVING;
  }

  // First, while this is the only thread: the variables go from the
  // environment, and the descriptors are close-on-exec before anything could
  // launch a program.
  std::optional<PassedListeners> passed = take_passed_listeners();
  if (!passed) return EXIT_NOT_SERVING;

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

  // The child the previous process of this service held, if it still runs,
  // is taken back before serving begins, from the other descriptors passed.
  const ChildKeeping keeping = child_keeping_from_environment(notify_address);
  control::keep_held_child_with(make_child_keeper(keeping));
  take_back_child(passed->others, keeping);

  // A service whose body has ended serves nothing; ending the process lets
  // systemd see the failure (and restart the service) instead of a process
  // that still looks healthy.
  std::thread([address = std::move(*notify_address), listeners = std::move(passed->listeners),
               policy = std::move(policy)]() mutable {
    service_main(std::move(address), std::move(listeners), std::move(policy));
    platform::end_process(EXIT_NOT_SERVING);
  }).detach();

  dispatch_control_signals();
}

}  // namespace zelvora::service
