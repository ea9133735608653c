// The control server: the loopback listener and its accept loop; every
// accepted connection goes to the protocol detector on a strand of its own.
// Thread safety: the accept loop is one coroutine; connections run on the
// io_context's threads, each on its own strand.

#include "service/hub/control_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.hpp"
#include "service/hub/protocol_detector.hpp"
#include "service/hub/server_context.hpp"

namespace zelvora {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr int LISTEN_BACKLOG = 128;
// After an accept failure that is not the pending connection's own fault
// (out of descriptors, out of memory), accepting pauses this long.
constexpr auto ACCEPT_PAUSE = std::chrono::seconds(1);
// Connections accepted per readiness report before the loop yields.
constexpr int ACCEPTS_PER_WAKEUP = 64;

[[noreturn]] void fail_to_listen(std::uint16_t port, platform::OsError error) {
  const std::string message = "error binding to 127.0.0.1:" + std::to_string(port) +
                              ": error creating server listener: " + platform::describe_os_error(error) + "\n";
  std::fputs(message.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

// Starts serving one accepted connection. False when its local address
// cannot be read, which ends serving.
bool start_connection(platform::UniqueSocket connection, const asio::any_io_executor& executor,
                      const std::shared_ptr<ServerContext>& context) {
  tcp::socket socket(asio::make_strand(executor));
  error_code ec;
  socket.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(static_cast<std::uintptr_t>(connection.get())), ec);
  if (ec) return true;  // could not be registered with the reactor: drop this one connection
  connection.release();
  socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
  socket.local_endpoint(ec);
  if (ec) return false;
  serve_connection(std::move(socket), context);
  return true;
}

}  // namespace

asio::awaitable<void> run_control_server(ControlServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  Hub& hub = options.hub != nullptr ? *options.hub : Hub::instance();
  platform::raise_open_file_limit();

  auto opened = platform::open_loopback_listener(options.port, LISTEN_BACKLOG);
  if (auto* error = std::get_if<platform::OsError>(&opened)) fail_to_listen(options.port, *error);
  platform::UniqueSocket listener_socket = std::move(std::get<platform::UniqueSocket>(opened));

  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(static_cast<std::uintptr_t>(listener_socket.get())), ec);
  if (ec) fail_to_listen(options.port, platform::OsError{static_cast<std::uint32_t>(ec.value())});
  listener_socket.release();
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) fail_to_listen(options.port, platform::OsError{static_cast<std::uint32_t>(ec.value())});

  // The routes are built for the port actually bound, so a test server on
  // another port accepts its own Host names.
  auto context = std::make_shared<ServerContext>(hub, bound.port());
  if (options.on_listening) options.on_listening(bound.port());

  asio::steady_timer pause(executor);
  for (;;) {
    auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    bool paused = static_cast<bool>(wait_error);
    for (int accepted = 0; !paused && accepted < ACCEPTS_PER_WAKEUP; ++accepted) {
      platform::AcceptResult result = platform::accept_connection(
          static_cast<platform::NativeSocket>(static_cast<std::uintptr_t>(acceptor.native_handle())));
      if (result.outcome == platform::AcceptOutcome::would_block) break;
      if (result.outcome == platform::AcceptOutcome::connection_dropped) continue;
      if (result.outcome == platform::AcceptOutcome::failed) {
        paused = true;
        break;
      }
      if (!start_connection(std::move(result.connection), executor, context)) co_return;  // serving stops
    }
    if (paused) {
      // Existing connections go on being served while accepting rests.
      pause.expires_after(ACCEPT_PAUSE);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

asio::awaitable<void> run_control_server() { co_return co_await run_control_server(ControlServerOptions{}); }

}  // namespace zelvora
