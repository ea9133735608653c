// The HTTP/2 connection: nghttp2's session API driven by an Asio socket.
//
// Session part: nghttp2 parses what the socket read and calls back with
// headers, body chunks and stream ends; a complete head makes the stream's
// Exchange, and its reply is submitted on its stream. Socket part: reads
// happen when the socket is readable, into a buffer that exists only while
// bytes are being fed (an idle connection waits with an IdleRead); at most
// one write is in flight, and signal_write() schedules the next one, never
// from inside a callback.
// A reply made on the blocking pool comes back through the strand and is
// dropped when its stream has closed meanwhile.
//
// Thread safety: see http2_connection.hpp.

#include "control/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "control/exchange.hpp"
#include "control/idle_read.hpp"
#include "control/reply_fields.hpp"
#include "control/server_context.hpp"

namespace zelvora::control {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::uint32_t INITIAL_WINDOW = 1'048'576;
constexpr std::uint32_t MAX_FRAME = 16'384;
constexpr std::uint32_t MAX_HEADER_LIST = 16'777'216;
// Streams the server may reset for a client's protocol errors before it
// ends the connection with GOAWAY.
constexpr unsigned MAX_PROTOCOL_ERROR_RESETS = 1'024;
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

// One request on one stream.
struct Stream {
  std::int32_t id = 0;
  // The head as it comes; the exchange decides from it once it is complete.
  std::string method;
  std::string path;
  std::vector<std::string> authorities;  // :authority and the first host
  bool host_seen = false;
  std::optional<std::string> content_type;
  bool from_web_page = false;
  std::optional<Exchange> exchange;
  bool dispatched = false;
  // The reply being sent, and how much of its body has gone out.
  std::string reply_body;
  std::size_t reply_sent = 0;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, std::shared_ptr<ServerContext> context)
      : socket_(std::move(socket)), strand_(asio::make_strand(socket_.get_executor())), context_(std::move(context)) {}

  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Runs on strand(), like every other step of the connection.
  void start(std::string_view received);
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  // -- session part: called from the nghttp2 callbacks --
  void on_begin_request(std::int32_t stream_id);
  int on_header(std::int32_t stream_id, std::string_view name, std::string_view value);
  void on_headers_complete(std::int32_t stream_id, bool end_stream);
  void on_data(std::int32_t stream_id, std::string_view data);
  void on_end_stream(std::int32_t stream_id);
  void on_stream_close(std::int32_t stream_id) { streams_.erase(stream_id); }
  void on_reset_sent(std::uint32_t reset_code);
  ssize_t read_reply(std::int32_t stream_id, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags);

 private:
  Stream* find_stream(std::int32_t stream_id) {
    const auto found = streams_.find(stream_id);
    return found == streams_.end() ? nullptr : found->second.get();
  }
  void dispatch(Stream& stream);
  void submit_reply(std::int32_t stream_id, Reply reply);

  // -- socket part --
  void wait_readable();
  void on_readable();
  bool feed(const std::uint8_t* data, std::size_t length);
  void signal_write();
  void do_write();
  void close();

  tcp::socket socket_;
  asio::strand<asio::any_io_executor> strand_;  // every handler of this connection runs here
  std::shared_ptr<ServerContext> context_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  unsigned protocol_error_resets_ = 0;
  bool goaway_due_ = false;
  IdleRead<IDLE_READ_BYTES> idle_read_;
  std::string out_;
  bool write_in_flight_ = false;
  bool write_scheduled_ = false;
  bool read_paused_ = false;   // waiting for the write to drain before reading on
  bool reading_ = false;       // a readability wait is pending
  bool closing_ = false;       // a fatal session error: flush what is queued, then close
  bool closed_ = false;
};

// nghttp2 callbacks: free functions that find the connection in user_data.
Http2Connection& connection_of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    connection_of(user_data).on_begin_request(frame->hd.stream_id);
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return connection_of(user_data).on_header(
      frame->hd.stream_id, std::string_view(reinterpret_cast<const char*>(name), name_length),
      std::string_view(reinterpret_cast<const char*>(value), value_length));
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Http2Connection& connection = connection_of(user_data);
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        connection.on_headers_complete(frame->hd.stream_id, end_stream);
      } else if (end_stream) {
        connection.on_end_stream(frame->hd.stream_id);  // trailers end the body
      }
      break;
    case NGHTTP2_DATA:
      if (end_stream) connection.on_end_stream(frame->hd.stream_id);
      break;
    default: break;
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t length, void* user_data) {
  connection_of(user_data).on_data(stream_id, std::string_view(reinterpret_cast<const char*>(data), length));
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  connection_of(user_data).on_stream_close(stream_id);
  return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_RST_STREAM) connection_of(user_data).on_reset_sent(frame->rst_stream.error_code);
  return 0;
}

ssize_t provide_reply_bytes(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  return connection_of(user_data).read_reply(stream_id, buf, length, data_flags);
}

// The callbacks are the same for every connection.
struct Callbacks {
  Callbacks() {
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  }
  ~Callbacks() { nghttp2_session_callbacks_del(callbacks); }
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;
  nghttp2_session_callbacks* callbacks = nullptr;
};

struct Options {
  Options() {
    nghttp2_option_new(&option);
    // A server session otherwise keeps every closed stream (for priorities,
    // which this server does not use) as long as the connection lives: a few
    // hundred bytes per request, and per client reset, without bound.
    nghttp2_option_set_no_closed_streams(option, 1);
#ifdef ZELVORA_HAVE_NGHTTP2_STREAM_RESET_RATE_LIMIT
    // Rapid reset: at most a burst of 1000 client resets, then 33 per second.
    nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
#endif
#ifdef ZELVORA_HAVE_NGHTTP2_MAX_CONTINUATIONS
    // CONTINUATION flood: at most 8 CONTINUATION frames per header block.
    nghttp2_option_set_max_continuations(option, 8);
#endif
  }
  ~Options() { nghttp2_option_del(option); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  nghttp2_option* option = nullptr;
};

// -- session part --

void Http2Connection::start(std::string_view received) {
  error_code ec;
  socket_.non_blocking(true, ec);  // reads between waits must never block the thread
  if (ec) return close();
  static const Callbacks CALLBACKS;  // immutable after construction; shared by all connections
  static const Options OPTIONS;
  if (nghttp2_session_server_new2(&session_, CALLBACKS.callbacks, this, OPTIONS.option) != 0) {
    session_ = nullptr;
    return close();
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, INITIAL_WINDOW},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(INITIAL_WINDOW));
  if (!feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size())) return;
  signal_write();
  wait_readable();
}

void Http2Connection::on_begin_request(std::int32_t stream_id) {
  auto stream = std::make_unique<Stream>();
  stream->id = stream_id;
  streams_[stream_id] = std::move(stream);
}

int Http2Connection::on_header(std::int32_t stream_id, std::string_view name, std::string_view value) {
  Stream* stream = find_stream(stream_id);
  if (stream == nullptr) return 0;
  if (name == ":method") {
    stream->method = value;
  } else if (name == ":path") {
    stream->path = value;
  } else if (name == ":authority") {
    stream->authorities.emplace_back(value);
  } else if (name == "host") {
    if (!stream->host_seen) stream->authorities.emplace_back(value);
    stream->host_seen = true;
  } else if (name == "content-type") {
    if (!stream->content_type) stream->content_type = std::string(value);
  } else if (is_web_page_header(name)) {
    stream->from_web_page = true;
  }
  return 0;
}

void Http2Connection::on_headers_complete(std::int32_t stream_id, bool end_stream) {
  Stream* stream = find_stream(stream_id);
  if (stream == nullptr) return;
  RequestHead head;
  head.method = stream->method;
  head.target = stream->path;
  head.authorities = stream->authorities;
  if (stream->content_type) head.content_type = *stream->content_type;
  head.from_web_page = stream->from_web_page;
  stream->exchange.emplace(*context_, head);
  // A body no route reads is dropped as it comes, and the request is answered
  // once it has ended: some clients (curl) never finish a stream whose reply
  // came while they were still sending.
  if (end_stream) dispatch(*stream);
}

void Http2Connection::on_data(std::int32_t stream_id, std::string_view data) {
  Stream* stream = find_stream(stream_id);
  // Past the bound the rest is dropped as it comes; the refusal goes out
  // when the stream ends.
  if (stream != nullptr && stream->exchange && stream->exchange->reads_body()) stream->exchange->append_body(data);
}

void Http2Connection::on_end_stream(std::int32_t stream_id) {
  Stream* stream = find_stream(stream_id);
  if (stream != nullptr && stream->exchange && !stream->dispatched) dispatch(*stream);
}

void Http2Connection::on_reset_sent(std::uint32_t reset_code) {
  if (reset_code == NGHTTP2_NO_ERROR || reset_code == NGHTTP2_CANCEL) return;
  if (++protocol_error_resets_ == MAX_PROTOCOL_ERROR_RESETS) goaway_due_ = true;
}

void Http2Connection::dispatch(Stream& stream) {
  stream.dispatched = true;
  std::optional<Reply> reply =
      stream.exchange->finish(strand_, [self = shared_from_this(), id = stream.id](Reply later) {
        self->submit_reply(id, std::move(later));
        self->signal_write();
      });
  if (reply) submit_reply(stream.id, std::move(*reply));
}

void Http2Connection::submit_reply(std::int32_t stream_id, Reply reply) {
  Stream* stream = find_stream(stream_id);
  if (stream == nullptr || session_ == nullptr) return;  // the stream or the connection closed meanwhile
  const ReplyFields fields(reply);
  auto header = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  std::array<nghttp2_nv, 1 + MAX_REPLY_FIELDS> headers{};
  std::size_t count = 0;
  headers[count++] = header(":status", fields.status());
  for (const ReplyField& field : fields.fields()) headers[count++] = header(field.name, field.value);

  stream->reply_body = std::move(reply.body);
  stream->reply_sent = 0;
  nghttp2_data_provider provider{};
  provider.read_callback = provide_reply_bytes;
  nghttp2_submit_response(session_, stream_id, headers.data(), count, &provider);
}

ssize_t Http2Connection::read_reply(std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                          std::uint32_t* data_flags) {
  Stream* stream = find_stream(stream_id);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t count = std::min(length, stream->reply_body.size() - stream->reply_sent);
  std::memcpy(buf, stream->reply_body.data() + stream->reply_sent, count);
  stream->reply_sent += count;
  if (stream->reply_sent == stream->reply_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

// -- socket part --

void Http2Connection::wait_readable() {
  if (closed_ || reading_) return;
  reading_ = true;
  idle_read_.async_read(
      socket_, asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t bytes) {
        self->reading_ = false;
        if (ec) return self->close();
        const std::string_view received = self->idle_read_.received(bytes);
        if (!self->feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size())) return;
        self->on_readable();
      }));
}

void Http2Connection::on_readable() {
  if (closed_) return;
  // On the stack: an idle connection holds no read buffer.
  std::array<std::uint8_t, READ_CHUNK> buffer;
  error_code ec;
  const std::size_t bytes = socket_.read_some(asio::buffer(buffer), ec);
  const bool drained = ec == asio::error::would_block || ec == asio::error::try_again;
  if (ec && !drained) return close();  // end of stream or a failure: the client is gone
  if (!drained && !feed(buffer.data(), bytes)) return;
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

bool Http2Connection::feed(const std::uint8_t* data, std::size_t length) {
  const auto consumed = nghttp2_session_mem_recv(session_, data, length);
  if (consumed < 0) {
    // nghttp2 has queued a GOAWAY where one is due; send it, then close.
    closing_ = true;
    signal_write();
    return false;
  }
  return true;
}

void Http2Connection::signal_write() {
  if (closed_ || write_in_flight_ || write_scheduled_) return;
  write_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->write_scheduled_ = false;
    self->do_write();
  });
}

void Http2Connection::do_write() {
  if (closed_ || write_in_flight_) return;
  out_.clear();
  while (out_.size() < WRITE_GATHER) {
    if (goaway_due_) {
      // Checked between frames, so no reset beyond the limit goes out first.
      goaway_due_ = false;
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    const std::uint8_t* data = nullptr;
    const auto bytes = nghttp2_session_mem_send(session_, &data);
    if (bytes < 0) return close();
    if (bytes == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(bytes));
  }
  if (out_.empty()) {
    std::string().swap(out_);
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) return close();
    if (closing_) return close();
    return;
  }
  write_in_flight_ = true;
  asio::async_write(socket_, asio::buffer(out_),
                    asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                      self->write_in_flight_ = false;
                      if (ec) return self->close();
                      self->do_write();
                      if (self->read_paused_ && !self->closing_ && !self->write_in_flight_ && !self->closed_) {
                        self->read_paused_ = false;
                        self->wait_readable();
                      }
                    }));
}

void Http2Connection::close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  streams_.clear();
}

}  // namespace

void serve_http2(tcp::socket socket, std::shared_ptr<ServerContext> context, std::string_view received) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(context));
  // Start on the connection's strand: the first bytes may already hold a
  // request whose reply comes back on that strand, and the session must never
  // be touched from two threads at once.
  auto& strand = connection->strand();
  asio::dispatch(strand, [connection = std::move(connection), bytes = std::string(received)] {
    connection->start(bytes);
  });
}

}  // namespace zelvora::control
