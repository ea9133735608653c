// The control server: the loopback listener and its accept loop; every
// accepted connection goes to the protocol detector.
// Thread safety: the accept loop is one coroutine; connections run on the
// io_context's threads (see protocol_detector.hpp).

#include "control/control_server.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/protocol_detector.hpp"
#include "control/server_context.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace zelvora::control {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr int LISTEN_BACKLOG = 128;
// After an accept failure that is not the pending connection's own fault
// (out of descriptors, out of memory), accepting pauses this long.
constexpr auto ACCEPT_PAUSE = std::chrono::seconds(1);
// Connections accepted in one go before other work gets a turn.
constexpr int ACCEPTS_PER_WAKEUP = 64;

[[noreturn]] void fail_to_listen(std::uint16_t port, platform::OsError error) {
  const std::string message = "error binding to 127.0.0.1:" + std::to_string(port) +
                              ": error creating server listener: " + platform::describe_os_error(error) + "\n";
  std::fputs(message.c_str(), stderr);
  platform::end_process(EXIT_FAILURE);
}

error_code read_local_address(const tcp::socket& socket) {
  error_code ec;
  socket.local_endpoint(ec);
  return ec;
}

// A connection's strand. Over the io_context's own executor it is small
// enough for every copy of the socket's executor to hold it inline; over
// the general executor each copy (every handler, every post) would allocate.
asio::any_io_executor make_connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

// Starts serving one accepted connection. One that cannot be registered with
// the reactor, or whose local address cannot be read, is dropped: it is that
// connection's fault, not the listener's.
void start_connection(platform::UniqueSocket connection, const asio::any_io_executor& executor,
                      const std::shared_ptr<ServerContext>& context, const LocalAddressReader& local_address) {
  tcp::socket socket(make_connection_strand(executor));  // every handler of the connection runs on it
  error_code ec;
  socket.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(static_cast<std::uintptr_t>(connection.get())),
                ec);
  if (ec) return;
  connection.release();
  socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
  if (local_address(socket)) return;           // the socket closes here
  serve_connection(std::move(socket), context);
}

// How run_control_server learns that serving has ended, and why.
struct ServingEnd {
  explicit ServingEnd(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // cancelled when serving ends
  platform::OsError error;
};

// The accept loop. Connections are taken with platform::accept_connection
// (close-on-exec from the start) once the acceptor reports readiness.
// Asio's readiness wait is edge-triggered and can miss a connection that
// arrived before the wait was armed, so the wait is armed first and the
// listener drained after: whatever arrives in between is accepted by that
// drain, whatever arrives later fires the wait.
// Thread safety: every step runs on `strand_`.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(tcp::acceptor acceptor, asio::any_io_executor connections, std::shared_ptr<ServerContext> context,
             LocalAddressReader local_address, std::shared_ptr<ServingEnd> end)
      : strand_(asio::make_strand(acceptor.get_executor())),
        acceptor_(std::move(acceptor)),
        pause_(strand_),
        connections_(std::move(connections)),
        context_(std::move(context)),
        local_address_(std::move(local_address)),
        end_(std::move(end)) {}

  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->arm(); });
  }

 private:
  void arm() {
    if (!wait_pending_) {
      wait_pending_ = true;
      acceptor_.async_wait(tcp::acceptor::wait_read,
                           asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
                             self->wait_pending_ = false;
                             if (self->paused_ || self->stopped_) return;  // the pause timer re-arms
                             // The listener itself is broken: nothing more can be accepted.
                             if (ec) return self->stop(platform::OsError{static_cast<std::uint32_t>(ec.value())});
                             self->arm();
                           }));
    }
    drain();
  }

  void drain() {
    if (paused_ || stopped_ || making_room_) return;
    for (int accepted = 0; accepted < ACCEPTS_PER_WAKEUP; ++accepted) {
      // Winsock's SOCKET is unsigned: widen through uintptr_t.
      platform::AcceptResult result = platform::accept_connection(
          static_cast<platform::NativeSocket>(static_cast<std::uintptr_t>(acceptor_.native_handle())));
      switch (result.outcome) {
        case platform::AcceptOutcome::would_block: return;
        case platform::AcceptOutcome::connection_dropped: continue;
        case platform::AcceptOutcome::no_descriptors: return make_room();
        case platform::AcceptOutcome::failed: return pause();
        case platform::AcceptOutcome::accepted: break;
      }
      start_connection(std::move(result.connection), connections_, context_, local_address_);
    }
    // More may be pending: go on after other work had its turn.
    asio::post(strand_, [self = shared_from_this()] { self->drain(); });
  }

  // Out of descriptors: the connection that has waited longest for its
  // client is closed, and accepting goes on once it is. With none waiting,
  // accepting rests.
  void make_room() {
    making_room_ = context_->idle_connections().close_longest_waiting([self = shared_from_this()] {
      asio::post(self->strand_, [self] {
        self->making_room_ = false;
        self->drain();
      });
    });
    if (!making_room_) pause();
  }

  // Existing connections go on being served while accepting rests.
  void pause() {
    if (paused_) return;
    paused_ = true;
    error_code ignored;
    acceptor_.cancel(ignored);
    pause_.expires_after(ACCEPT_PAUSE);
    pause_.async_wait([self = shared_from_this()](error_code) {
      self->paused_ = false;
      if (!self->stopped_) self->arm();
    });
  }

  // Serving ends: the listener closes and run_control_server returns `error`.
  void stop(platform::OsError error) {
    stopped_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
    end_->error = error;
    end_->timer.cancel();
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  asio::any_io_executor connections_;
  std::shared_ptr<ServerContext> context_;
  LocalAddressReader local_address_;
  std::shared_ptr<ServingEnd> end_;
  bool wait_pending_ = false;
  bool paused_ = false;
  bool making_room_ = false;  // a waiting connection is being closed for a descriptor
  bool stopped_ = false;
};

}  // namespace

asio::awaitable<platform::OsError> run_control_server(ControlServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  Hub& hub = options.hub != nullptr ? *options.hub : Hub::instance();
  platform::raise_open_file_limit();

  auto opened = platform::open_loopback_listener(options.port, LISTEN_BACKLOG);
  if (auto* error = std::get_if<platform::OsError>(&opened)) fail_to_listen(options.port, *error);
  platform::UniqueSocket listener_socket = std::move(std::get<platform::UniqueSocket>(opened));

  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(tcp::v4(),
                  static_cast<tcp::acceptor::native_handle_type>(static_cast<std::uintptr_t>(listener_socket.get())),
                  ec);
  if (ec) fail_to_listen(options.port, platform::OsError{static_cast<std::uint32_t>(ec.value())});
  listener_socket.release();
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) fail_to_listen(options.port, platform::OsError{static_cast<std::uint32_t>(ec.value())});

  // The routes are built for the port actually bound, so a test server on
  // another port accepts its own Host names.
  auto context = std::make_shared<ServerContext>(hub, bound.port(), options.limits);
  if (options.on_context) options.on_context(context);
  if (options.on_listening) options.on_listening(bound.port());

  // The loop runs by itself; this coroutine waits here until serving ends.
  auto end = std::make_shared<ServingEnd>(executor);
  LocalAddressReader local_address =
      options.read_local_address ? std::move(options.read_local_address) : LocalAddressReader(read_local_address);
  std::make_shared<AcceptLoop>(std::move(acceptor), executor, context, std::move(local_address), end)->start();
  co_await end->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return end->error;
}

asio::awaitable<platform::OsError> run_control_server() {
  co_return co_await run_control_server(ControlServerOptions{});
}

}  // namespace zelvora::control
