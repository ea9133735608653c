// The HTTP/1.x connection: Beast parses, this file frames the replies.
//
// Each message gets a fresh parser. The head is read first and decides the
// request's Exchange; only a start that reaches its body read has its body
// read (into the exchange, after a 100 Continue when the client asked for
// one). Any other body is read away after the reply, or the connection is
// closed when the client is still waiting for a 100 Continue that never
// comes. Between requests the connection waits for bytes (wait_for_bytes)
// and holds nothing a request needs.
// A connection the server ends is shut for sending after the reply and read
// away until the client closes it (up to READ_AWAY_LIMIT bytes), so that
// what the client still sends cannot reset the connection before it has
// read the reply. Only when the client itself asked for the end, its whole
// request was read and nothing else has come does the connection close at
// once: such a client sends nothing more.
//
// While a hub call is under way the connection reads on, to notice a client
// that has gone (its start is then cancelled) and to keep what it sends.
//
// Bounds against slow clients: a request's head and body must have arrived
// within the request time limit of its first byte, or the connection is
// closed; the head's read buffer beyond its first INITIAL_READ_BUFFER bytes
// is charged to the budget all connections share, and a head that would
// pass it is refused (503); a start body is charged to the bodies' budget by
// its exchange, and refused the same way. A connection waiting between requests is on the
// list of waiting connections, which may close it when descriptors run out.
//
// Thread safety: see http1_connection.hpp.

#include "control/http1_connection.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "control/byte_budget.hpp"
#include "control/exchange.hpp"
#include "control/http1_request_parser.hpp"
#include "control/idle_connections.hpp"
#include "control/idle_read.hpp"
#include "control/loop_deadlines.hpp"
#include "control/reply_fields.hpp"
#include "control/server_context.hpp"

namespace zelvora::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The largest request head accepted, request line and blank line included.
constexpr std::size_t HEADER_LIMIT = 417'792;
// A request head's read buffer up to this size is not charged to the
// budget all connections share.
constexpr std::size_t INITIAL_READ_BUFFER = 8'192;
// What a connection woken between requests reads first: a usual request
// whole. The buffer is made and freed at every request, so it is kept small
// enough for the allocator's per-thread cache: freeing 8 KiB at every
// request had glibc give pages of the thread's heap back and fault them in
// again (0.4 page faults a request, CPU per request up by half).
constexpr std::size_t FIRST_READ_BYTES = 1'024;
// After a reply that ends the connection, what the client still sends is
// read away, this much at most: closing on unread bytes would reset the
// connection, and a client still sending its body could lose the reply.
constexpr std::size_t READ_AWAY_LIMIT = 8 * 1'048'576;
constexpr std::size_t READ_AWAY_CHUNK = 16'384;
// The most one read of a request head takes at once.
constexpr std::size_t HEAD_READ_STEP = 65'536;

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// A message the parser refused (as opposed to the client going away).
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class Http1Connection : public std::enable_shared_from_this<Http1Connection>,
                        public IdleConnection,
                        public DeadlineOwner {
 public:
  Http1Connection(tcp::socket socket, std::shared_ptr<ServerContext> context, std::shared_ptr<ConnectionCaller> caller)
      : socket_(std::move(socket)),
        context_(std::move(context)),
        request_deadline_(socket_.get_executor()),
        connection_{0, std::move(caller), "HTTP/1.1"} {}

  void start(beast::flat_buffer received) {
    request_deadline_.bind(std::weak_ptr<DeadlineOwner>(shared_from_this()));
    if (received.size() > 0) {
      make_request(std::move(received));
      begin_request();
      read_head();
    } else {
      wait_readable();
    }
  }

  void close_if_idle() override {
    if (waiting_) close();
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

 private:
  // What a request needs, made when its first bytes come and let go once
  // the connection waits for the next one, so that a waiting connection
  // holds none of it. One block for all of it: one allocation a request.
  struct Request {
    Request(ByteBudget& heads, beast::flat_buffer received) : buffer(std::move(received)), head_charge(heads) {
      buffer.max_size(HEADER_LIMIT + INITIAL_READ_BUFFER);
    }
    beast::flat_buffer buffer;                 // what came of the request, and any the client sent after it
    std::optional<Http1RequestParser> parser;  // one per message
    std::optional<Exchange> exchange;          // one per message, from its head
    DeadlineClock::time_point began;           // its first byte
    ChargedBytes head_charge;                  // to the shared budget of unfinished heads
    std::unique_ptr<Reply> held_reply;         // the hub's reply, waiting for the watch to end
    std::string out;                           // the reply head (or a 100 Continue) being written
    ReplyBody reply_body;                      // the reply body being written
  };

  void make_request(beast::flat_buffer received) {
    request_ = std::make_unique<Request>(context_->unfinished_heads(), std::move(received));
  }

  // Between requests the connection holds no buffer: it waits for bytes,
  // and its request's block and buffer are made once they have come. Until
  // they have, it is on the list of waiting connections.
  void wait_readable() {
    request_.reset();
    waiting_.emplace(context_->idle_connections(), weak_from_this());
    wait_for_first_bytes();
  }

  void wait_for_first_bytes() {
    wait_for_bytes(socket_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->read_first_bytes();
    });
  }

  // Reads what the wait announced at once, without another trip through the
  // loop. The socket must not block for that: it is made so the first time
  // the connection wakes (a connection that sends one request never does).
  void read_first_bytes() {
    beast::error_code ec;
    if (!never_blocks_) {
      socket_.non_blocking(true, ec);
      if (ec) return close();
      never_blocks_ = true;
    }
    make_request(beast::flat_buffer());
    beast::flat_buffer& buffer = request_->buffer;
    buffer.commit(socket_.read_some(buffer.prepare(FIRST_READ_BYTES), ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      request_.reset();  // woken for nothing: waits on
      return wait_for_first_bytes();
    }
    if (ec) return close();  // the client closed, or failed
    waiting_.reset();
    begin_request();
    read_head();
  }

  // A request's first byte has come: the rest must follow within the limit.
  // The loop's deadline list learns of it only if the connection has to wait
  // for more (wait_for_client), so a request that came whole costs nothing.
  void begin_request() {
    receiving_ = true;
    request_->began = DeadlineClock::now();
  }

  // Called before every wait on the client while a request is arriving.
  void wait_for_client() {
    if (receiving_ && !request_deadline_.is_set()) {
      request_deadline_.set(request_->began + context_->limits().request_time_limit);
    }
  }

  void deadline_passed() override {
    if (receiving_) close();
  }

  void end_request() {
    receiving_ = false;
    request_deadline_.clear();
  }

  void read_head() {
    request_->parser.emplace(static_cast<std::uint32_t>(HEADER_LIMIT));
    request_->parser->body_limit(boost::none);  // the exchange bounds the one body that is kept
    parse_head();
  }

  // Parses what the buffer holds and reads on while the head is incomplete.
  void parse_head() {
    Request& request = *request_;
    beast::flat_buffer& buffer = request.buffer;
    if (buffer.size() > 0) {
      beast::error_code ec;
      buffer.consume(request.parser->put(buffer.data(), ec));
      if (ec != http::error::need_more) return on_head(ec);
    }
    const std::size_t step = beast::read_size(buffer, HEAD_READ_STEP);
    if (step == 0) return on_head(http::error::buffer_overflow);
    const auto space = buffer.prepare(step);
    // The head's read buffer beyond its first INITIAL_READ_BUFFER bytes is
    // charged to the budget all connections share.
    const std::size_t beyond_first =
        buffer.capacity() > INITIAL_READ_BUFFER ? buffer.capacity() - INITIAL_READ_BUFFER : 0;
    if (!request.head_charge.grow_to(beyond_first)) {
      return reply_and_close(Reply{503, TEXT_PLAIN_UTF8, std::string(BUSY_TEXT)});
    }
    wait_for_client();
    socket_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
      if (ec) return self->close();  // the client went away mid-head, or took too long
      self->request_->buffer.commit(bytes);
      self->parse_head();
    });
  }

  void on_head(beast::error_code ec) {
    Request& request = *request_;
    request.head_charge.release();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return reply_and_close(Reply{431, TEXT_PLAIN_UTF8, std::string(HEADER_FIELDS_TOO_LARGE_TEXT)});
    }
    if (is_malformed(ec)) return reply_and_close(Reply{400, TEXT_PLAIN_UTF8, "Bad request: " + ec.message()});
    if (ec) return close();  // the client went away (between requests, or mid-head)

    Http1RequestParser& parser = *request.parser;
    keep_alive_ = parser.keep_alive();
    client_ends_ = !keep_alive_;
    Exchange& exchange = request.exchange.emplace(*context_, parser.head(), connection_);
    if (!exchange.reads_body()) return finish();

    // A declared length over the bound is refused without asking for the body.
    if (const auto declared = parser.content_length(); declared && !exchange.accept_length(*declared)) {
      keep_alive_ = false;  // the body is not read
      return finish();
    }
    parser.body_to(&exchange);
    if (parser.expects_continue() && parser.version() >= 11) {
      request.out = "HTTP/1.1 100 Continue\r\n\r\n";
      wait_for_client();
      return asio::async_write(socket_, asio::buffer(request.out),
                               [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                                 if (write_ec) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    wait_for_client();
    http::async_read(socket_, request_->buffer, *request_->parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    request_->parser->body_to(nullptr);
    if (ec == http::error::body_limit) {
      keep_alive_ = false;  // the exchange refused the body; the rest of it is not read
    } else if (is_malformed(ec)) {
      keep_alive_ = false;  // the framing is broken: nothing after it can be trusted
      request_->exchange->fail_body(ec.message());
    } else if (ec) {
      return close();  // the client went away mid-body: nobody to answer
    }
    finish();
  }

  void finish() {
    end_request();
    std::optional<Reply> reply = request_->exchange->finish(
        socket_.get_executor(), [self = shared_from_this()](Reply later) { self->on_hub_reply(std::move(later)); });
    if (reply) return write_reply(std::move(*reply));
    watch_client();
  }

  // While the hub works, reads on: a client that closes or resets the
  // connection cancels the call (a start then launches nothing), and what it
  // sends meanwhile (its next request, or a body no route reads) is kept for
  // later, up to the buffer's bound.
  void watch_client() {
    beast::flat_buffer& buffer = request_->buffer;
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) return;
    watching_ = true;
    socket_.async_read_some(buffer.prepare(std::min(room, READ_AWAY_CHUNK)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                              Request& request = *self->request_;
                              self->watching_ = false;
                              request.buffer.commit(bytes);
                              if (ec && ec != asio::error::operation_aborted) {
                                self->client_gone_ = true;
                                request.exchange->cancel();
                              }
                              if (request.held_reply) {
                                Reply reply = std::move(*request.held_reply);
                                request.held_reply.reset();
                                return self->on_hub_reply(std::move(reply));
                              }
                              if (!ec) self->watch_client();
                            });
  }

  void on_hub_reply(Reply reply) {
    // A client that only ended its sending side still reads the reply.
    if (client_gone_) keep_alive_ = false;
    if (watching_) {
      // The watch ends first; its handler comes back here.
      request_->held_reply = std::make_unique<Reply>(std::move(reply));
      beast::error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    write_reply(std::move(reply));
  }

  void write_reply(Reply reply) {
    // A body the route did not read is read away afterwards, unless the
    // client still waits for a 100 Continue: then it may never send it.
    const Http1RequestParser& parser = *request_->parser;
    if (keep_alive_ && !parser.is_done() && parser.expects_continue()) keep_alive_ = false;
    frame(reply, parser.version());
    send_reply();
  }

  void reply_and_close(Reply reply) {
    end_request();
    keep_alive_ = false;
    frame(reply, 11);
    send_reply();
  }

  // The head and the body go out in one write, the body without a copy
  // (a shared body, the rendered log, straight from the one rendering).
  void send_reply() {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(request_->out),
                                                    asio::buffer(request_->reply_body.view())};
    asio::async_write(socket_, buffers,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  // Frames the head into the request's out and takes the body into its
  // reply_body.
  void frame(Reply& reply, unsigned version) {
    const ReplyFields fields(reply);
    std::string& out = request_->out;
    out.clear();
    out += "HTTP/1.1 ";
    out += fields.status();
    out += ' ';
    out += reason_phrase(reply.status);
    for (const ReplyField& field : fields.fields()) {
      out += "\r\n";
      out += field.name;
      out += ": ";
      out += field.value;
    }
    if (!keep_alive_) {
      out += "\r\nconnection: close";
    } else if (version < 11) {
      out += "\r\nconnection: keep-alive";
    }
    out += "\r\n\r\n";
    if (!reply.head_only) request_->reply_body = std::move(reply.body);
  }

  void on_write(beast::error_code ec) {
    if (ec) return close();
    if (!keep_alive_) return end_after_reply();
    if (!request_->parser->is_done()) return discard_body();
    next_message();
  }

  // Reads away a body no route wanted, so it is not taken for a request.
  void discard_body() {
    begin_request();  // the unread body, too, must come within the limit
    wait_for_client();
    http::async_read(socket_, request_->buffer, *request_->parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->end_request();
                       self->next_message();
                     });
  }

  void next_message() {
    Request& request = *request_;
    if (request.buffer.size() == 0) return wait_readable();  // lets the whole request go
    // The client sent the next request already.
    request.exchange.reset();
    request.parser.reset();
    request.reply_body = ReplyBody();
    begin_request();
    read_head();
  }

  void end_after_reply() {
    beast::error_code ec;
    if (client_ends_ && request_ && request_->parser && request_->parser->is_done() && request_->buffer.size() == 0 &&
        socket_.available(ec) == 0 && !ec) {
      shut_for_sending_ = true;  // with nothing unread, the close itself ends the connection in order
      return close();
    }
    socket_.shutdown(tcp::socket::shutdown_send, ec);  // the client reads the reply, then the end
    if (ec) return close();
    shut_for_sending_ = true;
    Request& request = *request_;
    request.exchange.reset();
    request.parser.reset();
    request.reply_body = ReplyBody();
    std::string().swap(request.out);
    request.buffer.clear();
    request.buffer.shrink_to_fit();  // what a long head grew is not kept for reading away
    begin_request();                 // the client has this long to close its side
    read_away(0);
  }

  void read_away(std::size_t total) {
    if (total > READ_AWAY_LIMIT) return close();
    wait_for_client();
    socket_.async_read_some(request_->buffer.prepare(READ_AWAY_CHUNK),
                            [self = shared_from_this(), total](beast::error_code ec, std::size_t bytes) {
                              if (ec) return self->close();  // the client closed: nothing is left unread
                              self->read_away(total + bytes);
                            });
  }

  // Pending operations may still use the request's buffers: its block goes
  // with the connection.
  void close() {
    end_request();
    waiting_.reset();
    if (request_) request_->head_charge.release();
    beast::error_code ignored;
    if (!shut_for_sending_) socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  // What a waiting connection holds: this, its socket (and Asio's state and
  // pending wait for it), its place in the list of waiting connections, and
  // its caller.
  tcp::socket socket_;
  std::shared_ptr<ServerContext> context_;
  std::unique_ptr<Request> request_;                      // from a request's first byte until the next wait
  Deadline request_deadline_;                             // in the loop's list while waiting mid-request
  std::optional<IdleConnections::Registration> waiting_;  // while waiting between requests
  ConnectionState connection_;                            // its starts and its caller
  bool receiving_ = false;                                // a request (or a body read away) is arriving
  bool watching_ = false;                                 // a read watches the client while the hub works
  bool client_gone_ = false;                              // ... and found it gone
  bool keep_alive_ = true;
  bool client_ends_ = false;       // the request asked for the end of the connection
  bool shut_for_sending_ = false;  // the reply that ends the connection is out
  bool never_blocks_ = false;      // the socket's own reads and writes never block
};

}  // namespace

void serve_http1(tcp::socket socket, std::shared_ptr<ServerContext> context, beast::flat_buffer received,
                 std::shared_ptr<ConnectionCaller> caller) {
  std::make_shared<Http1Connection>(std::move(socket), std::move(context), std::move(caller))
      ->start(std::move(received));
}

}  // namespace zelvora::control
