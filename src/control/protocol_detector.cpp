// Reads until the bytes match the 24-byte HTTP/2 client preface or stop
// matching it, then hands the socket and the bytes read to the HTTP/2 or the
// HTTP/1 connection. Nothing is allocated until the client sends something
// (IdleRead), so a silent connection costs only its socket. A silent
// connection is on the list of waiting connections; once its first byte has
// come, the preface or request must follow within the request time limit.
// Thread safety: every handler runs on the socket's executor, the
// connection's event loop or strand.

#include "control/protocol_detector.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "control/connection_caller.hpp"
#include "control/http1_connection.hpp"
#include "control/http2_connection.hpp"
#include "control/idle_connections.hpp"
#include "control/idle_read.hpp"
#include "control/loop_deadlines.hpp"
#include "control/server_context.hpp"

namespace zelvora::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Enough for the preface and the first frames, or a small HTTP/1 request.
constexpr std::size_t IDLE_READ_BYTES = 512;

class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector>,
                         public IdleConnection,
                         public DeadlineOwner {
 public:
  ProtocolDetector(tcp::socket socket, std::shared_ptr<ServerContext> context, std::shared_ptr<ConnectionCaller> caller)
      : socket_(std::move(socket)),
        context_(std::move(context)),
        caller_(std::move(caller)),
        deadline_(socket_.get_executor()) {}

  void start() {
    deadline_.bind(std::weak_ptr<DeadlineOwner>(shared_from_this()));
    waiting_.emplace(context_->idle_connections(), weak_from_this());
    read_more();
  }

  void close_if_idle() override {
    if (waiting_) close();
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

 private:
  void read_more() {
    idle_read_.async_read(socket_, [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
      if (ec) return self->close();  // closed or failed before a request: nothing to answer
      if (self->waiting_) {
        self->waiting_.reset();
        self->first_byte_ = DeadlineClock::now();
      }
      self->idle_read_.move_into(self->received_, bytes);
      self->decide();
    });
  }

  void deadline_passed() override { close(); }

  void close() {
    waiting_.reset();
    deadline_.clear();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  void decide() {
    const std::string_view received(static_cast<const char*>(received_.data().data()), received_.size());
    const std::size_t compared = std::min(received.size(), HTTP2_PREFACE.size());
    const bool matches = received.substr(0, compared) == HTTP2_PREFACE.substr(0, compared);
    if (matches && compared < HTTP2_PREFACE.size()) {
      // Only a connection that has to wait for the rest enters the loop's list.
      if (!deadline_.is_set()) deadline_.set(first_byte_ + context_->limits().request_time_limit);
      return read_more();
    }
    deadline_.clear();  // the connection keeps its own from here
    if (!matches) return serve_http1(std::move(socket_), std::move(context_), std::move(received_), std::move(caller_));
    serve_http2(std::move(socket_), std::move(context_), received, std::move(caller_));
  }

  tcp::socket socket_;
  std::shared_ptr<ServerContext> context_;
  std::shared_ptr<ConnectionCaller> caller_;
  Deadline deadline_;  // from the first byte to the choice of protocol
  DeadlineClock::time_point first_byte_;
  std::optional<IdleConnections::Registration> waiting_;  // until the first byte
  IdleRead<IDLE_READ_BYTES> idle_read_;
  beast::flat_buffer received_;
};

}  // namespace

void serve_connection(tcp::socket socket, std::shared_ptr<ServerContext> context,
                      std::shared_ptr<ConnectionCaller> caller) {
  if (!caller) caller = std::make_shared<ConnectionCaller>(platform::Caller::unknown("not identified"), 0);
  std::make_shared<ProtocolDetector>(std::move(socket), std::move(context), std::move(caller))->start();
}

}  // namespace zelvora::control
