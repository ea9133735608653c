#pragma once
// The control API's server: HTTP/1.1 and HTTP/2 (prior knowledge) on the
// IPv4 loopback address, every request handed to the routes.

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace zelvora {
class Hub;
}

namespace zelvora::control {

inline constexpr std::uint16_t CONTROL_PORT = 47890;

// Builds the routes, opens 127.0.0.1:CONTROL_PORT and serves until the process
// ends. Must run on an io_context that other threads also run (the workers).
// Returns only if accepting ends with an error; a listener that cannot be
// opened ends the process with a message on standard error.
boost::asio::awaitable<void> run_control_server();

// The same server with what a test needs to change.
struct ControlServerOptions {
  std::uint16_t port = CONTROL_PORT;  // 0: any free port
  Hub* hub = nullptr;                 // nullptr: Hub::instance()
  // Called once with the bound port when the listener is open, before the
  // first accept.
  std::function<void(std::uint16_t)> on_listening;
};
boost::asio::awaitable<void> run_control_server(ControlServerOptions options);

}  // namespace zelvora::control
