#pragma once
// The control API's server: HTTP/1.1 and HTTP/2 (prior knowledge) on the
// IPv4 loopback address, every request handed to the routes.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "control/server_limits.hpp"
#include "platform/handle.hpp"

namespace zelvora {
class Hub;
}

namespace zelvora::control {

class ServerContext;

inline constexpr std::uint16_t CONTROL_PORT = 47890;

// Builds the routes, opens 127.0.0.1:CONTROL_PORT and serves until the process
// ends. Must run on an io_context that other threads also run (the workers).
// A listener that cannot be opened ends the process with a message on
// standard error. Serving has no end of its own: should the listener itself
// fail, this returns the error, and the caller must end the process with a
// failure status (a returned server would look alive and serve nothing).
// One accepted connection's failures end that connection only.
boost::asio::awaitable<platform::OsError> run_control_server();

// Reads an accepted connection's local address; an error drops that connection.
using LocalAddressReader = std::function<boost::system::error_code(const boost::asio::ip::tcp::socket&)>;

// The same server with what a test needs to change.
struct ControlServerOptions {
  std::uint16_t port = CONTROL_PORT;  // 0: any free port
  Hub* hub = nullptr;                 // nullptr: Hub::instance()
  // Called once with the bound port when the listener is open, before the
  // first accept.
  std::function<void(std::uint16_t)> on_listening;
  // Empty: the socket's own (getsockname). A test makes it fail.
  LocalAddressReader read_local_address;
  // Called once with what the connections share, before the first accept: a
  // test reads its budgets, and ends its hub calls before it destroys the
  // io_context their replies go to.
  std::function<void(const std::shared_ptr<ServerContext>&)> on_context;
  ServerLimits limits;
};
boost::asio::awaitable<platform::OsError> run_control_server(ControlServerOptions options);

}  // namespace zelvora::control
