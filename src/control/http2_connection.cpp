// The HTTP/2 connection's socket part: it reads what the client sends into
// its Http2Session and writes what the session gives back.
//
// Reads happen when the socket is readable, into a buffer that exists only
// while bytes are being fed (an idle connection waits with an IdleRead). At
// most one write is in flight; signal_write() posts the next one at most once
// and is never called from inside an nghttp2 callback. A reply made on the
// blocking pool comes back through the strand and is dropped when its stream
// has closed meanwhile.
//
// A request must arrive whole within the request time limit of its first
// frame; a stream still arriving then is reset. A connection that stays
// quiet (no stream, nothing to send) for the quiet time gives its session's
// frame buffer back; the timer runs once per quiet spell, so an idle
// connection wakes nobody afterwards. A connection without streams
// that waits for its client is on the list of waiting connections.
//
// Thread safety: see http2_connection.hpp.

#include "control/http2_connection.hpp"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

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
// What an idle connection holds to receive its next bytes.
constexpr std::size_t IDLE_READ_BYTES = 256;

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
        session_(*context_, *this, std::move(caller), Http2SpareBlocks::of(socket_.get_executor())),
        request_deadline_(socket_.get_executor()),
        quiet_timer_(socket_.get_executor()) {}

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
  // After the idle read: reads on while `more_waiting`, then answers.
  void on_readable(bool more_waiting);
  // Reads what else has come, up to READ_CHUNK, and feeds it. False when
  // the connection is closing.
  bool read_more();
  // Arms the timer for the oldest request still arriving, if any.
  void watch_arriving_requests();
  // Arms the quiet timer, unless it is armed: called whenever the connection
  // has gone quiet.
  void watch_quiet();
  bool feed(std::span<const std::uint8_t> bytes);
  void signal_write();
  void do_write();
  // Writes `buffers`, what is left of out_, until all of it is written.
  void write(std::span<const asio::const_buffer> buffers);
  void close();

  tcp::socket socket_;  // its executor is the connection's strand: every handler runs there
  std::shared_ptr<ServerContext> context_;
  Http2Session session_;
  Deadline request_deadline_;  // the oldest request still arriving, in the loop's list
  asio::steady_timer quiet_timer_;
  bool quiet_timer_armed_ = false;
  std::optional<IdleConnections::Registration> waiting_;  // no stream, waiting for the client
  IdleRead<IDLE_READ_BYTES> idle_read_;
  OutgoingBytes out_;
  bool write_in_flight_ = false;
  bool write_scheduled_ = false;
  bool non_blocking_ = false;  // the socket's reads return at once
  bool read_paused_ = false;   // waiting for the write to drain before reading on
  bool reading_ = false;       // a readability wait is pending
  bool closing_ = false;       // a fatal session error: flush what is queued, then close
  bool closed_ = false;
};

void Http2Connection::start(std::string_view received) {
  request_deadline_.bind(std::weak_ptr<DeadlineOwner>(shared_from_this()));
  if (!session_.start()) return close();
  if (!feed(as_bytes(received))) return;
  watch_arriving_requests();
  signal_write();
  wait_readable();
}

void Http2Connection::watch_arriving_requests() {
  if (request_deadline_.is_set() || closed_) return;
  const auto oldest = session_.oldest_arriving_request();
  if (!oldest) return;
  request_deadline_.set(*oldest + context_->limits().request_time_limit);
}

void Http2Connection::deadline_passed() {
  if (closed_) return;
  session_.reset_requests_begun_before(DeadlineClock::now() - context_->limits().request_time_limit);
  signal_write();
  watch_arriving_requests();
}

void Http2Connection::watch_quiet() {
  if (quiet_timer_armed_ || closed_) return;
  quiet_timer_armed_ = true;
  quiet_timer_.expires_after(context_->limits().http2_quiet_time);
  quiet_timer_.async_wait([self = shared_from_this()](error_code ec) {
    self->quiet_timer_armed_ = false;
    if (ec || self->closed_) return;
    // Busy again: its next quiet moment arms the timer again.
    if (self->session_.has_streams() || self->write_in_flight_ || self->write_scheduled_) return;
    self->session_.release_idle_memory();
  });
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
  if (!session_.has_streams()) waiting_.emplace(context_->idle_connections(), weak_from_this());
  idle_read_.async_read(socket_, [self = shared_from_this()](error_code ec, std::size_t bytes) {
    self->reading_ = false;
    self->waiting_.reset();
    if (ec) return self->close();
    if (!self->feed(as_bytes(self->idle_read_.received(bytes)))) return;
    // Both sides have said all (the client's GOAWAY came, no stream is
    // open, nothing is queued): the end of stream need not be read.
    if (!self->session_.wants_io()) return self->close();
    // A read that did not fill the idle buffer took all there was: the next
    // bytes come with the next wait.
    self->on_readable(bytes == IDLE_READ_BYTES);
  });
}

void Http2Connection::on_readable(bool more_waiting) {
  if (closed_) return;
  if (more_waiting && !read_more()) return;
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

bool Http2Connection::read_more() {
  error_code ec;
  // Reads between waits must never block the thread; set once, on the
  // first read that needs it.
  if (!non_blocking_) socket_.non_blocking(true, ec);
  if (ec) {
    close();
    return false;
  }
  non_blocking_ = true;
  // On the stack: an idle connection holds no read buffer.
  std::array<std::uint8_t, READ_CHUNK> buffer;
  const std::size_t bytes = socket_.read_some(asio::buffer(buffer), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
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
  out_.clear();
  if (!session_.send(out_, WRITE_GATHER)) return close();
  if (out_.empty()) {
    out_.release();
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
  write(out_.buffers());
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
    const std::span<const asio::const_buffer> rest = self->out_.after(written);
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
  request_deadline_.clear();
  quiet_timer_.cancel();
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
