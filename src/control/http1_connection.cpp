// The HTTP/1.x connection: Beast parses, this file frames the replies.
//
// Each message gets a fresh parser. The head is read first; only a start
// request that reaches its body read has its body read (up to
// MAX_START_BODY_BYTES, after a 100 Continue when the client asked for one).
// Any other body is read away after the reply, or the connection is closed
// when the client is still waiting for a 100 Continue that never comes.
// Between requests an idle connection holds no read buffer: its next bytes
// arrive in a few bytes held inline, and the buffer is allocated only then.
// A connection the server ends is shut for sending after the reply and read
// away until the client closes it (up to READ_AWAY_LIMIT bytes).
//
// Thread safety: see http1_connection.hpp.

#include "control/http1_connection.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "control/http1_request_parser.hpp"
#include "control/http_date.hpp"
#include "control/server_context.hpp"

namespace zelvora::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The largest request head accepted; it must fit in the read buffer.
constexpr std::size_t HEADER_LIMIT = 417'792;
// The read buffer starts at this size once bytes arrive.
constexpr std::size_t INITIAL_READ_BUFFER = 8'192;
// What an idle connection holds to receive its next bytes: enough for a
// small request in one read.
constexpr std::size_t FIRST_READ_BYTES = 256;
// After a reply that ends the connection, what the client still sends is
// read away, this much at most: closing on unread bytes would reset the
// connection, and a client still sending its body could lose the reply.
constexpr std::size_t READ_AWAY_LIMIT = 8 * 1'048'576;
constexpr std::size_t READ_AWAY_CHUNK = 16'384;

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "Unknown";
  }
}

// A message the parser refused (as opposed to the client going away).
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, std::shared_ptr<ServerContext> context, beast::flat_buffer received)
      : socket_(std::move(socket)), context_(std::move(context)), buffer_(std::move(received)) {
    buffer_.max_size(HEADER_LIMIT + INITIAL_READ_BUFFER);
  }

  void start() {
    if (buffer_.size() > 0) {
      read_head();
    } else {
      wait_readable();
    }
  }

 private:
  // Idle: hold no read buffer until the client sends something. The first
  // bytes go into a few bytes held inline: a bare readiness wait would not
  // do, as Asio's wait can miss data that arrived before it was armed.
  void wait_readable() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    socket_.async_read_some(asio::buffer(first_bytes_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                              if (ec) return self->close();
                              self->buffer_.reserve(INITIAL_READ_BUFFER);
                              self->buffer_.commit(asio::buffer_copy(self->buffer_.prepare(bytes),
                                                                     asio::buffer(self->first_bytes_.data(), bytes)));
                              self->read_head();
                            });
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(HEADER_LIMIT));
    parser_->body_limit(boost::none);  // set on purpose once the route is known
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return reply_and_close(Reply{431, TEXT_PLAIN_UTF8, "Request header fields too large"});
    }
    if (is_malformed(ec)) return reply_and_close(Reply{400, TEXT_PLAIN_UTF8, "Bad request: " + ec.message()});
    if (ec) return close();  // the client went away (between requests, or mid-head)

    keep_alive_ = parser_->keep_alive();
    head_ = parser_->head(context_->routes());
    if (!context_->routes().wants_body(head_)) return dispatch(RequestBody{std::string()});

    // A declared length over the bound is refused without asking for the body.
    if (const auto declared = parser_->content_length(); declared && *declared > MAX_START_BODY_BYTES) {
      return on_body(http::error::body_limit);
    }
    parser_->keep_body(true);
    parser_->body_limit(MAX_START_BODY_BYTES);
    if (parser_->expects_continue() && parser_->version() >= 11) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](beast::error_code write_ec,
                                                                                         std::size_t) {
        if (write_ec) return self->close();
        self->read_body();
      });
    }
    read_body();
  }

  void read_body() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (!ec) return dispatch(RequestBody{parser_->take_body()});
    if (ec == http::error::body_limit) {
      keep_alive_ = false;  // the rest of the body is not read
      return dispatch(RequestBody{BodyReadFailure{"the body is longer than the limit of " +
                                                  std::to_string(MAX_START_BODY_BYTES) + " bytes"}});
    }
    if (is_malformed(ec)) {
      keep_alive_ = false;  // the framing is broken: nothing after it can be trusted
      return dispatch(RequestBody{BodyReadFailure{ec.message()}});
    }
    close();  // the client went away mid-body: nobody to answer
  }

  void dispatch(const RequestBody& body) {
    Routing routing = context_->routes().route(head_, body);
    if (auto* reply = std::get_if<Reply>(&routing)) return write_reply(std::move(*reply));
    auto& call = std::get<HubCall>(routing);
    if (!call.may_block()) return write_reply(context_->routes().run(call));
    context_->run_blocking(std::move(call), socket_.get_executor(),
                           [self = shared_from_this()](Reply reply) { self->write_reply(std::move(reply)); });
  }

  void write_reply(Reply reply) {
    // A body the route did not read is read away afterwards, unless the
    // client still waits for a 100 Continue: then it may never send it.
    if (keep_alive_ && !parser_->is_done() && parser_->expects_continue()) keep_alive_ = false;
    frame(reply, parser_->version());
    send_reply();
  }

  void reply_and_close(Reply reply) {
    keep_alive_ = false;
    frame(reply, 11);
    send_reply();
  }

  // The head and the body go out in one write, the body without a copy.
  void send_reply() {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(reply_body_)};
    asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_write(ec);
    });
  }

  // Frames the head into out_ and takes the body into reply_body_.
  void frame(Reply& reply, unsigned version) {
    out_.clear();
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(reply.status);
    out_ += ' ';
    out_ += reason_phrase(reply.status);
    out_ += "\r\ncontent-type: ";
    out_ += reply.content_type;
    out_ += "\r\ncontent-length: ";
    out_ += std::to_string(reply.body.size());
    out_ += "\r\ndate: ";
    out_ += http_date_now();
    if (!keep_alive_) {
      out_ += "\r\nconnection: close";
    } else if (version < 11) {
      out_ += "\r\nconnection: keep-alive";
    }
    out_ += "\r\n\r\n";
    reply_body_ = std::move(reply.body);
  }

  void on_write(beast::error_code ec) {
    std::string().swap(out_);
    std::string().swap(reply_body_);
    if (ec) return close();
    if (!keep_alive_) return end_after_reply();
    if (!parser_->is_done()) return discard_body();
    next_message();
  }

  // Reads away a body no route wanted, so it is not taken for a request.
  void discard_body() {
    parser_->keep_body(false);
    parser_->body_limit(boost::none);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->next_message();
    });
  }

  void next_message() {
    head_ = RequestHead{};
    parser_.reset();
    if (buffer_.size() > 0) return read_head();  // the client sent the next request already
    wait_readable();
  }

  void end_after_reply() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);  // the client reads the reply, then the end
    if (ec) return close();
    parser_.reset();
    buffer_.clear();
    read_away(0);
  }

  void read_away(std::size_t total) {
    if (total > READ_AWAY_LIMIT) return close();
    socket_.async_read_some(buffer_.prepare(READ_AWAY_CHUNK),
                            [self = shared_from_this(), total](beast::error_code ec, std::size_t bytes) {
                              if (ec) return self->close();  // the client closed: nothing is left unread
                              self->read_away(total + bytes);
                            });
  }

  void close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  std::shared_ptr<ServerContext> context_;
  beast::flat_buffer buffer_;
  std::optional<Http1RequestParser> parser_;  // one per message
  RequestHead head_;                          // views into *parser_
  bool keep_alive_ = true;
  std::array<char, FIRST_READ_BYTES> first_bytes_;  // where an idle connection's next bytes arrive
  std::string out_;         // the reply head (or a 100 Continue) being written
  std::string reply_body_;  // the reply body being written
};

}  // namespace

void serve_http1(tcp::socket socket, std::shared_ptr<ServerContext> context, beast::flat_buffer received) {
  std::make_shared<Http1Connection>(std::move(socket), std::move(context), std::move(received))->start();
}

}  // namespace zelvora::control
