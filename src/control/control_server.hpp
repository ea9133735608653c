#pragma once
// The control API's server: HTTP/1.1 and HTTP/2 (prior knowledge) on the
// loopback addresses 127.0.0.1 and ::1, every request handed to the routes.
// Thread safety: run_control_server runs as one coroutine; the values here
// belong to their caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "control/access_policy.hpp"
#include "control/server_limits.hpp"
#include "platform/caller.hpp"
#include "platform/handle.hpp"
#include "platform/socket.hpp"
#include "platform/system_log.hpp"

namespace zelvora {
class Hub;
}

namespace zelvora::control {

class ServerContext;

inline constexpr std::uint16_t CONTROL_PORT = 47890;

// "127.0.0.1:<port>" or "[::1]:<port>": the address as clients write it.
std::string loopback_authority(platform::LoopbackAddress address, std::uint16_t port);

// Builds the routes, opens 127.0.0.1:CONTROL_PORT and [::1]:CONTROL_PORT and
// serves on both until the process ends. Runs on the server's io_context.
// With event loops (ControlServerOptions::connection_loops), each loop
// accepts on every listener and serves what it accepted; where the system
// cannot share a listener between loops, one accept loop per listener runs
// on the server's io_context and hands the connections to the loops.
// Without loops, the accept loops and the connections run on strands of the
// server's io_context, which other threads then also run. A listener
// that cannot be opened ends the process with a message on standard error,
// with one exception: where ::1 does not exist (IPv6 off), a line on standard
// error says so and the server serves on 127.0.0.1 alone. Serving has no end
// of its own: should a listener itself fail, this returns the error, and the
// caller must end the process with a failure status (a returned server would
// look alive and serve nothing). One accepted connection's failures end that
// connection only.
boost::asio::awaitable<platform::OsError> run_control_server();

// A listener opened before the server runs (by the service manager): bound to
// `address` on the server's port, listening, close-on-exec and non-blocking.
struct ControlListener {
  platform::UniqueSocket socket;
  platform::LoopbackAddress address = platform::LoopbackAddress::ipv4;
};

// Reads an accepted connection's local address; an error drops that connection.
using LocalAddressReader = std::function<boost::system::error_code(const boost::asio::ip::tcp::socket&)>;

// Identifies an accepted connection's caller, once, before its first read,
// or leaves the lookup that will (platform::PendingCaller): it must not
// block the accept loop.
using CallerReader = std::function<platform::PendingCaller(boost::asio::ip::tcp::socket&)>;

// The same server with what a test needs to change.
struct ControlServerOptions {
  std::uint16_t port = CONTROL_PORT;  // 0: any free port (the same one on both addresses)
  // Listeners to serve as they are, at most one per address; the server opens
  // the addresses none of them holds.
  std::vector<ControlListener> listeners;
  Hub* hub = nullptr;  // nullptr: Hub::instance()
  // Called once with the bound port when every listener is open, before the
  // first accept.
  std::function<void(std::uint16_t)> on_listening;
  // Empty: not read (nothing needs it). A test makes it fail.
  LocalAddressReader read_local_address;
  // Empty: the system's answer (each event loop's platform::CallerLookup). A test plays
  // any caller with it.
  CallerReader read_caller;
  // Who may start and stop; the default lets everyone.
  AccessPolicy policy;
  // Where the audit trail goes; nullopt: platform::SystemLog::for_service().
  std::optional<platform::SystemLog> log;
  // Called once with what the connections share, before the first accept: a
  // test reads its budgets, and ends its hub calls before it destroys the
  // io_context their replies go to.
  std::function<void(const std::shared_ptr<ServerContext>&)> on_context;
  ServerLimits limits;
  // The event loops that serve the connections, each an io_context run by
  // one thread alone: each accepts on the listeners and serves what it
  // accepted from its first byte to its close (or, where the listeners
  // cannot be shared, is handed accepted sockets in turn). Empty: every
  // connection on a strand of the server's own io_context.
  std::vector<boost::asio::any_io_executor> connection_loops;
};
boost::asio::awaitable<platform::OsError> run_control_server(ControlServerOptions options);

}  // namespace zelvora::control
