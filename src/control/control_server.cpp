// The control server: the loopback listeners, and on every event loop an
// accept loop for each, which serves what it accepts on that loop: it
// learns the connection's caller and gives it to the protocol detector.
// Where a listener cannot be shared between loops (Windows), one accept
// loop per listener runs on the server's io_context and hands each
// connection once to an event loop.
// Thread safety: each accept loop runs on its own strand; a connection runs
// on its event loop alone, or on a strand of its own (see
// protocol_detector.hpp).

#include "control/control_server.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

#include "control/connection_caller.hpp"
#include "control/end_watcher.hpp"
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

using platform::LoopbackAddress;

[[noreturn]] void fail_to_listen(LoopbackAddress address, std::uint16_t port, platform::OsError error) {
  const std::string message = "error binding to " + loopback_authority(address, port) +
                              ": error creating server listener: " + platform::describe_os_error(error) + "\n";
  std::fputs(message.c_str(), stderr);
  platform::end_process(EXIT_FAILURE);
}

tcp protocol_of(LoopbackAddress address) { return address == LoopbackAddress::ipv6 ? tcp::v6() : tcp::v4(); }

// The listener for `address`: the one given for it, else one opened here.
// Opening ends the process on failure, unless the address is ::1 and does not
// exist on this machine: then nullopt, and standard error says so. Someone
// else's listener on ::1 is a failure like one on 127.0.0.1: a client that
// says "localhost" may try ::1 first and must not reach it.
std::optional<ControlListener> take_or_open(std::vector<ControlListener>& given, LoopbackAddress address,
                                            std::uint16_t port) {
  for (ControlListener& listener : given) {
    if (listener.address == address && listener.socket.valid()) return std::move(listener);
  }
  auto opened = platform::open_loopback_listener(address, port, LISTEN_BACKLOG);
  if (auto* socket = std::get_if<platform::UniqueSocket>(&opened)) return ControlListener{std::move(*socket), address};
  const platform::OsError error = std::get<platform::OsError>(opened);
  if (address != LoopbackAddress::ipv6 || !platform::is_address_unavailable(error)) {
    fail_to_listen(address, port, error);
  }
  const std::string note = loopback_authority(address, port) + " is not available on this machine (" +
                           platform::describe_os_error(error) + "): serving on " +
                           loopback_authority(LoopbackAddress::ipv4, port) + " alone\n";
  std::fputs(note.c_str(), stderr);
  return std::nullopt;
}

// `socket`, a listener, as an acceptor whose waits run on `executor`. A
// failure ends the process, as one to open the listener would.
tcp::acceptor make_acceptor(const asio::any_io_executor& executor, LoopbackAddress address, std::uint16_t port,
                            platform::UniqueSocket socket) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  // Winsock's SOCKET is unsigned: widen through uintptr_t.
  acceptor.assign(protocol_of(address),
                  static_cast<tcp::acceptor::native_handle_type>(static_cast<std::uintptr_t>(socket.get())), ec);
  if (ec) fail_to_listen(address, port, platform::OsError{static_cast<std::uint32_t>(ec.value())});
  socket.release();
  return acceptor;
}

// How a new connection's caller is read (on its event loop, before its
// first read), and its local address, where a test asks for it.
struct ConnectionReaders {
  LocalAddressReader local_address;
  CallerReader caller;  // empty: the system's answer, through the loop's CallerLookup
};

// A connection's strand. Over the io_context's own executor it is small
// enough for every copy of the socket's executor to hold it inline; over
// the general executor each copy (every handler, every post) would allocate.
asio::any_io_executor make_connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

// What a listener's connections are known by from the start: the protocol,
// and the listener's endpoint, which is each connection's own end.
struct ListenerEnd {
  tcp protocol;
  platform::TcpEndpoint endpoint;
  bool no_delay = false;  // the connections come with TCP_NODELAY set (from the listener)
};

platform::TcpEndpoint endpoint_of(const tcp::endpoint& endpoint) {
  platform::TcpEndpoint result;
  result.port = endpoint.port();
  const asio::ip::address address = endpoint.address();
  result.ipv6 = address.is_v6();
  if (result.ipv6) {
    result.address = address.to_v6().to_bytes();
  } else {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), result.address.begin());
  }
  return result;
}

// Starts serving one accepted connection on `executor` (its event loop, or
// a strand of its own), as from the caller the system names (asked through
// `callers`, which belongs to that place). One that cannot be registered
// with the reactor, or whose local address a test's reader refuses, is
// dropped: it is that connection's fault, not the listener's.
void start_connection(platform::UniqueSocket connection, const platform::TcpEndpoint& peer, const ListenerEnd& listener,
                      const asio::any_io_executor& executor, const std::shared_ptr<ServerContext>& context,
                      const ConnectionReaders& readers, platform::CallerLookup& callers) {
  tcp::socket socket(executor);  // every handler of the connection runs on it
  error_code ec;
  socket.assign(listener.protocol,
                static_cast<tcp::socket::native_handle_type>(static_cast<std::uintptr_t>(connection.get())), ec);
  if (ec) return;
  connection.release();
  if (!listener.no_delay) socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
  if (readers.local_address && readers.local_address(socket)) return;  // the socket closes here
  // Who the client is, asked once, before the connection's first read. Inline
  // only where it costs microseconds (Linux); elsewhere the lookup runs at
  // the connection's first start, stop or status, on the blocking pools.
  auto caller = std::make_shared<ConnectionCaller>(
      readers.caller
          ? readers.caller(socket)
          : callers.begin(static_cast<platform::NativeSocket>(static_cast<std::uintptr_t>(socket.native_handle())),
                          listener.endpoint, peer),
      peer.port);
  serve_connection(std::move(socket), context, std::move(caller));
}

// An event loop that serves connections, and the caller lookup that only
// its thread uses.
struct ConnectionLoop {
  asio::any_io_executor executor;
  std::shared_ptr<platform::CallerLookup> callers;
};

// Where an accept loop's connections go: where it runs, when it runs on an
// event loop of its own (the connection then stays on the thread that
// accepted it); or in turn to each event loop, handed over; or each to a
// strand of its own over the server's io_context.
class ConnectionPlaces {
 public:
  static ConnectionPlaces here(ConnectionLoop loop) { return ConnectionPlaces({}, {}, std::move(loop)); }
  static ConnectionPlaces handed_over(std::vector<ConnectionLoop> loops) {
    return ConnectionPlaces({}, std::move(loops), std::nullopt);
  }
  static ConnectionPlaces on_strands(asio::any_io_executor shared) {
    return ConnectionPlaces(std::move(shared), {}, std::nullopt);
  }

  const std::optional<ConnectionLoop>& own_loop() const { return own_; }
  // Empty: the connection starts where it was accepted, on a new strand.
  std::optional<ConnectionLoop> next_loop() {
    if (loops_.empty()) return std::nullopt;
    return loops_[next_++ % loops_.size()];
  }
  asio::any_io_executor new_strand() const { return make_connection_strand(shared_); }

 private:
  ConnectionPlaces(asio::any_io_executor shared, std::vector<ConnectionLoop> loops, std::optional<ConnectionLoop> own)
      : shared_(std::move(shared)), loops_(std::move(loops)), own_(std::move(own)) {}

  asio::any_io_executor shared_;
  std::vector<ConnectionLoop> loops_;
  std::size_t next_ = 0;
  std::optional<ConnectionLoop> own_;
};

// One accept loop's part: its handle of a listener, what that listener's
// connections are known by, and where they are served.
struct AcceptPlace {
  tcp::acceptor acceptor;
  ListenerEnd end;
  ConnectionPlaces connections;
};

// How run_control_server learns that serving has ended, and why: from the
// first accept loop whose listener fails (the loops run on strands of their
// own, so `ended` lets only that one write).
struct ServingEnd {
  explicit ServingEnd(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // cancelled when serving ends, on its own executor
  platform::OsError error;
  std::atomic<bool> ended = false;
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
  AcceptLoop(tcp::acceptor acceptor, ListenerEnd listener, ConnectionPlaces connections,
             std::shared_ptr<ServerContext> context, std::shared_ptr<const ConnectionReaders> readers,
             std::shared_ptr<ServingEnd> end)
      : strand_(asio::make_strand(acceptor.get_executor())),
        acceptor_(std::move(acceptor)),
        listener_(listener),
        pause_(strand_),
        connections_(std::move(connections)),
        context_(std::move(context)),
        readers_(std::move(readers)),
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
      hand_over(std::move(result.connection), result.peer);
    }
    // More may be pending: go on after other work had its turn.
    asio::post(strand_, [self = shared_from_this()] { self->drain(); });
  }

  // The connection is served where it was accepted, when this loop is an
  // event loop of its own; else it goes to an event loop once and stays
  // there; without loops it starts here, on a strand of its own.
  void hand_over(platform::UniqueSocket connection, const platform::TcpEndpoint& peer) {
    if (const std::optional<ConnectionLoop>& own = connections_.own_loop()) {
      return start_connection(std::move(connection), peer, listener_, own->executor, context_, *readers_,
                              *own->callers);
    }
    std::optional<ConnectionLoop> loop = connections_.next_loop();
    if (!loop) {
      if (!strand_callers_) strand_callers_.emplace();
      return start_connection(std::move(connection), peer, listener_, connections_.new_strand(), context_, *readers_,
                              *strand_callers_);
    }
    const asio::any_io_executor executor = loop->executor;  // the handler takes `loop` itself
    asio::post(executor, [connection = std::move(connection), peer, listener = listener_, loop = std::move(*loop),
                          context = context_, readers = readers_]() mutable {
      start_connection(std::move(connection), peer, listener, loop.executor, context, *readers, *loop.callers);
    });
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

  // Serving ends: this loop's handle of the listener closes and
  // run_control_server returns `error` (unless another loop's listener
  // failed first). The other loops go on until the caller ends the process.
  void stop(platform::OsError error) {
    stopped_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
    if (end_->ended.exchange(true)) return;
    end_->error = error;
    // The timer is waited on by run_control_server, on another thread.
    asio::post(end_->timer.get_executor(), [end = end_] { end->timer.cancel(); });
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  ListenerEnd listener_;  // of the listener and so of its connections
  asio::steady_timer pause_;
  ConnectionPlaces connections_;
  std::shared_ptr<ServerContext> context_;
  std::shared_ptr<const ConnectionReaders> readers_;  // immutable: shared with the event loops
  std::shared_ptr<ServingEnd> end_;
  // Without event loops, the lookup is kept by the accept loop (made at its
  // first connection): it runs on this strand, inline, before the
  // connection's strand takes over.
  std::optional<platform::CallerLookup> strand_callers_;
  bool wait_pending_ = false;
  bool paused_ = false;
  bool making_room_ = false;  // a waiting connection is being closed for a descriptor
  bool stopped_ = false;
};

}  // namespace

std::string loopback_authority(LoopbackAddress address, std::uint16_t port) {
  return (address == LoopbackAddress::ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

asio::awaitable<platform::OsError> run_control_server(ControlServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  Hub& hub = options.hub != nullptr ? *options.hub : Hub::instance();
  platform::raise_open_file_limit();

  // Each event loop accepts on a handle of its own of every listener, where
  // the system allows it, and serves what it accepted: no connection
  // crosses threads. Elsewhere the accept loops run here and hand over.
  std::vector<ConnectionLoop> loops;
  for (const asio::any_io_executor& loop : options.connection_loops) {
    loops.push_back(ConnectionLoop{loop, std::make_shared<platform::CallerLookup>()});
  }
  const bool accept_on_loops = !loops.empty() && platform::listener_can_be_shared();

  // 127.0.0.1 first: with port 0 its port is the one ::1 takes too.
  std::vector<AcceptPlace> places;
  std::vector<std::string> listening;
  std::uint16_t port = options.port;
  for (const LoopbackAddress address : {LoopbackAddress::ipv4, LoopbackAddress::ipv6}) {
    std::optional<ControlListener> listener = take_or_open(options.listeners, address, port);
    if (!listener) continue;
    tcp::acceptor first =
        make_acceptor(accept_on_loops ? loops.front().executor : executor, address, port, std::move(listener->socket));
    error_code ec;
    const tcp::endpoint bound = first.local_endpoint(ec);
    if (ec) fail_to_listen(address, port, platform::OsError{static_cast<std::uint32_t>(ec.value())});
    port = bound.port();
    // Winsock's SOCKET is unsigned: widen through uintptr_t.
    const ListenerEnd end{protocol_of(address), endpoint_of(bound),
                          platform::give_connections_no_delay(
                              static_cast<platform::NativeSocket>(static_cast<std::uintptr_t>(first.native_handle())))};
    listening.push_back(loopback_authority(address, port));
    if (!accept_on_loops) {
      places.push_back(
          AcceptPlace{std::move(first), end,
                      loops.empty() ? ConnectionPlaces::on_strands(executor) : ConnectionPlaces::handed_over(loops)});
      continue;
    }
    for (std::size_t i = 1; i < loops.size(); ++i) {
      // Winsock's SOCKET is unsigned: widen through uintptr_t.
      auto shared = platform::share_listener(
          static_cast<platform::NativeSocket>(static_cast<std::uintptr_t>(first.native_handle())));
      if (auto* error = std::get_if<platform::OsError>(&shared)) fail_to_listen(address, port, *error);
      places.push_back(AcceptPlace{
          make_acceptor(loops[i].executor, address, port, std::move(std::get<platform::UniqueSocket>(shared))), end,
          ConnectionPlaces::here(loops[i])});
    }
    places.push_back(AcceptPlace{std::move(first), end, ConnectionPlaces::here(loops.front())});
  }

  // The routes are built for the port actually bound, so a test server on
  // another port accepts its own Host names.
  auto context = std::make_shared<ServerContext>(hub, port, options.limits, listening, options.policy,
                                                 options.log ? *options.log : platform::SystemLog::for_service());
  if (options.on_context) options.on_context(context);
  std::string addresses;
  for (const std::string& address : listening) addresses += (addresses.empty() ? "" : " and ") + address;
  context->audit().record_listening(addresses, context->policy());
  // Children are reaped as they end, and /status tells how they ended.
  hub.watch_ends_with(make_end_watcher(executor));
  if (options.on_listening) options.on_listening(port);

  // The loops run by themselves; this coroutine waits here until serving
  // ends, which the first listener to fail decides.
  auto end = std::make_shared<ServingEnd>(executor);
  const auto readers = std::make_shared<const ConnectionReaders>(
      ConnectionReaders{std::move(options.read_local_address), std::move(options.read_caller)});
  for (AcceptPlace& place : places) {
    std::make_shared<AcceptLoop>(std::move(place.acceptor), place.end, std::move(place.connections), context, readers,
                                 end)
        ->start();
  }
  co_await end->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return end->error;
}

asio::awaitable<platform::OsError> run_control_server() {
  co_return co_await run_control_server(ControlServerOptions{});
}

}  // namespace zelvora::control
