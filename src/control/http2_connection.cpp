// The HTTP/2 connection's socket part: it reads what the client sends into
// its Http2Session and writes what the session gives back.
//
// Reads happen when the socket is readable, into a buffer on the stack that
// exists only while bytes are being fed: a waiting connection holds no bytes
// (wait_for_bytes). At most one write is in flight; signal_write() posts the next one at most once
// and is never called from inside an nghttp2 callback. A reply made on the
// blocking pool comes back through the strand and is dropped when its stream
// has closed meanwhile.
//
// A request must arrive whole within the request time limit of its first
// frame; a stream still arriving then is reset. A connection that stays
// quiet (no stream, nothing to send) for the quiet time gives its session's
// frame buffer back, and the storage of its writes and of its stream map;
// the timer exists and runs once per quiet spell only, so an idle
// connection holds none and wakes nobody afterwards. A connection without
// streams that waits for its client is on the list of waiting connections.
//
// Thread safety: see http2_connection.hpp.

#include "control/http2_connection.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "control/exchange.hpp"
#include "control/http2_session.hpp"
#include "control/idle_connections.hpp"
#include "control/idle_read.hpp"
#include "control/loop_deadlines.hpp"
#include "control/outgoing_bytes.hpp"
#include "control/server_context.hpp"

namespace zelvora::control {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// How much one turn reads from the socket before what it made is sent, and
// how many frames one write gathers before it goes out. One chunk per turn:
// a client that never stops sending must not grow the queue of frames owed
// to it (replies, resets, GOAWAY) without bound, nor hold its thread for
// long: 16 KiB of small frames is a few hundred microseconds of work, and
// other connections sharing the thread or its processor wait that long.
constexpr std::size_t READ_CHUNK = 16'384;
constexpr std::size_t WRITE_GATHER = 65'536;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection>,
                        public IdleConnection,
                        public DeadlineOwner,
                        private Http2SessionHost {
 public:
  Http2Connection(tcp::socket socket, std::shared_ptr<ServerContext> context, std::shared_ptr<ConnectionCaller> caller)
      : socket_(std::move(socket)),
        context_(std::move(context)),
        session_(*context_, *this, std::move(caller), Http2SpareBlocks::of(socket_.get_executor())) {}

  void close_if_idle() override {
    if (waiting_) close();
  }

  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Runs on executor(), like every other step of the connection.
  void start(std::string_view received);
  asio::any_io_executor executor() override { return socket_.get_executor(); }

 private:
  void finish(std::int32_t stream_id, Exchange& exchange) override;
  void deadline_passed() override;

  void wait_readable();
  // Once the socket is readable: reads what has come, then answers.
  void on_readable();
  // Reads what has come, up to READ_CHUNK, and feeds it. False when the
  // connection is closing. Nothing read (woken for nothing) leaves
  // `nothing_came` true.
  bool read_more(bool& nothing_came);
  // Arms the timer for the oldest request still arriving, if any.
  void watch_arriving_requests();
  // Arms the quiet timer, unless it is armed: called whenever the connection
  // has gone quiet.
  void watch_quiet();
  // No stream, nothing to send, no write under way.
  bool is_quiet() const noexcept { return !session_.has_streams() && !write_in_flight_ && !write_scheduled_; }
  // Gives back what a quiet connection holds only to serve.
  void release_idle_memory() noexcept;
  bool feed(std::span<const std::uint8_t> bytes);
  void signal_write();
  void do_write();
  // Writes `buffers`, what is left of out_, until all of it is written.
  void write(std::span<const asio::const_buffer> buffers);
  void close();

  tcp::socket socket_;  // its executor is the connection's strand: every handler runs there
  std::shared_ptr<ServerContext> context_;
  Http2Session session_;
  // The oldest request still arriving, in the loop's list. Made for the
  // first request that does not come whole in one read (most connections
  // never have one), then kept: the loop may still refer to it.
  std::unique_ptr<Deadline> request_deadline_;
  // Made when the connection goes quiet and gone once it has fired: most
  // quiet connections are idle ones, and an idle one holds no timer.
  std::unique_ptr<asio::steady_timer> quiet_timer_;
  std::optional<IdleConnections::Registration> waiting_;  // no stream, waiting for the client
  // What a write sends; kept from write to write, let go once quiet.
  std::unique_ptr<OutgoingBytes> out_;
  bool write_in_flight_ = false;
  bool write_scheduled_ = false;
  bool non_blocking_ = false;  // the socket's reads return at once
  bool read_paused_ = false;   // waiting for the write to drain before reading on
  bool reading_ = false;       // a readability wait is pending
  bool closing_ = false;       // a fatal session error: flush what is queued, then close
  bool closed_ = false;
};

void Http2Connection::start(std::string_view received) {
  if (!session_.start()) return close();
  if (!feed(as_bytes(received))) return;
  watch_arriving_requests();
  signal_write();
  wait_readable();
}

void Http2Connection::watch_arriving_requests() {
  if (closed_ || (request_deadline_ && request_deadline_->is_set())) return;
  const auto oldest = session_.oldest_arriving_request();
  if (!oldest) return;
  if (!request_deadline_) {
    request_deadline_ = std::make_unique<Deadline>(executor());
    request_deadline_->bind(std::weak_ptr<DeadlineOwner>(shared_from_this()));
  }
  request_deadline_->set(*oldest + context_->limits().request_time_limit);
}

void Http2Connection::deadline_passed() {
  if (closed_) return;
  session_.reset_requests_begun_before(DeadlineClock::now() - context_->limits().request_time_limit);
  signal_write();
  watch_arriving_requests();
}

void Http2Connection::watch_quiet() {
  if (quiet_timer_ || closed_) return;
  const std::chrono::milliseconds quiet_time = context_->limits().http2_quiet_time;
  if (quiet_time.count() <= 0) return release_idle_memory();
  quiet_timer_ = std::make_unique<asio::steady_timer>(executor(), quiet_time);
  // The wait is allocated at its own size, like an idle connection's.
  const std::pmr::polymorphic_allocator<std::byte> own_size(std::pmr::new_delete_resource());
  quiet_timer_->async_wait(asio::bind_allocator(own_size, [self = shared_from_this()](error_code ec) {
    if (ec || self->closed_) return;
    self->quiet_timer_.reset();  // no wait of it is pending: it may go
    // Busy again: its next quiet moment makes the timer again.
    if (self->is_quiet()) self->release_idle_memory();
  }));
}

void Http2Connection::release_idle_memory() noexcept {
  session_.release_idle_memory();
  out_.reset();
}

void Http2Connection::finish(std::int32_t stream_id, Exchange& exchange) {
  std::optional<Reply> reply = exchange.finish(executor(), [self = shared_from_this(), stream_id](Reply later) {
    self->session_.submit_reply(stream_id, std::move(later));
    self->signal_write();
  });
  // Called from inside a callback: the write that sends it is signalled once
  // the bytes read so far have been fed.
  if (reply) session_.submit_reply(stream_id, std::move(*reply));
}

void Http2Connection::wait_readable() {
  if (closed_ || reading_) return;
  reading_ = true;
  if (!session_.has_streams() && !waiting_) waiting_.emplace(context_->idle_connections(), weak_from_this());
  wait_for_bytes(socket_, [self = shared_from_this()](error_code ec) {
    self->reading_ = false;
    if (ec) {
      self->waiting_.reset();
      return self->close();
    }
    self->on_readable();
  });
}

void Http2Connection::on_readable() {
  if (closed_) return;
  bool nothing_came = false;
  if (!read_more(nothing_came)) return;
  if (nothing_came) return wait_readable();  // woken for nothing: waits on, in its place
  waiting_.reset();
  // Both sides have said all (the client's GOAWAY came, no stream is open,
  // nothing is queued): the end of stream need not be read.
  if (!session_.wants_io()) return close();
  watch_arriving_requests();
  // What was read is answered before more is read: the write is posted first,
  // so it goes out ahead of the next read's bytes.
  signal_write();
  // A client that does not read its replies stops being read: the replies
  // queued for it cannot grow without bound.
  if (write_in_flight_) {
    read_paused_ = true;
  } else {
    wait_readable();
  }
}

bool Http2Connection::read_more(bool& nothing_came) {
  error_code ec;
  // Reads after a wait must never block the thread (the wait may report
  // bytes that are gone by then); set once, on the first read.
  if (!non_blocking_) socket_.non_blocking(true, ec);
  if (ec) {
    close();
    return false;
  }
  non_blocking_ = true;
  // On the stack: an idle connection holds no read buffer.
  std::array<std::uint8_t, READ_CHUNK> buffer;
  const std::size_t bytes = socket_.read_some(asio::buffer(buffer), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    nothing_came = true;
    return true;
  }
  if (ec) {
    close();  // end of stream or a failure: the client is gone
    return false;
  }
  return feed(std::span<const std::uint8_t>(buffer.data(), bytes));
}

bool Http2Connection::feed(std::span<const std::uint8_t> bytes) {
  if (session_.receive(bytes)) return true;
  // A GOAWAY may be queued: send what is, then close.
  closing_ = true;
  signal_write();
  return false;
}

void Http2Connection::signal_write() {
  if (closed_ || write_in_flight_ || write_scheduled_) return;
  write_scheduled_ = true;
  asio::post(executor(), [self = shared_from_this()] {
    self->write_scheduled_ = false;
    self->do_write();
  });
}

void Http2Connection::do_write() {
  if (closed_ || write_in_flight_) return;
  if (!out_) out_ = std::make_unique<OutgoingBytes>();
  out_->clear();
  if (!session_.send(*out_, WRITE_GATHER)) return close();
  if (out_->empty()) {
    if (!session_.wants_io() || closing_) return close();
    if (!session_.has_streams()) {
      // Its last reply is out: the connection waits for its client now, even
      // though its read was posted while a stream was still open.
      if (reading_ && !waiting_) waiting_.emplace(context_->idle_connections(), weak_from_this());
      watch_quiet();
    }
    return;
  }
  write_in_flight_ = true;
  write(out_->buffers());
}

void Http2Connection::write(std::span<const asio::const_buffer> buffers) {
  // Written piece by piece rather than with async_write, which gives one
  // system call at most 16 buffers and 64 KiB: the gathered write goes out
  // in one call where the socket takes it. A client that asked for many
  // replies at once then reads them with one read; cut, its next requests
  // come cut too, and both sides pay twice from then on.
  socket_.async_write_some(buffers, [self = shared_from_this()](error_code ec, std::size_t written) {
    if (ec) {
      self->write_in_flight_ = false;
      return self->close();
    }
    const std::span<const asio::const_buffer> rest = self->out_->after(written);
    if (!rest.empty()) return self->write(rest);
    self->write_in_flight_ = false;
    self->do_write();
    if (self->read_paused_ && !self->closing_ && !self->write_in_flight_ && !self->closed_) {
      self->read_paused_ = false;
      self->wait_readable();
    }
  });
}

void Http2Connection::close() {
  if (closed_) return;
  closed_ = true;
  waiting_.reset();
  if (request_deadline_) request_deadline_->clear();
  if (quiet_timer_) quiet_timer_->cancel();
  error_code ignored;
  socket_.close(ignored);  // the end of stream goes out with it
  session_.drop_streams();
}

}  // namespace

void serve_http2(tcp::socket socket, std::shared_ptr<ServerContext> context, std::string_view received,
                 std::shared_ptr<ConnectionCaller> caller) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(context), std::move(caller));
  // Start on the connection's strand: the first bytes may already hold a
  // request whose reply comes back on that strand, and the session must never
  // be touched from two threads at once.
  const asio::any_io_executor strand = connection->executor();
  asio::dispatch(strand,
                 [connection = std::move(connection), bytes = std::string(received)] { connection->start(bytes); });
}

}  // namespace zelvora::control
