// Reads until the bytes match the 24-byte HTTP/2 client preface or stop
// matching it, then hands the socket and the bytes read to the HTTP/2 or the
// HTTP/1 connection. Nothing is allocated until the client sends something,
// so a silent connection costs only its socket.
// Thread safety: runs on the connection's strand.

#include "service/hub/protocol_detector.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "service/hub/http1_connection.hpp"
#include "service/hub/http2_connection.hpp"
#include "service/hub/server_context.hpp"

namespace zelvora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t FIRST_READ_BYTES = 8'192;

class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
 public:
  ProtocolDetector(tcp::socket socket, std::shared_ptr<ServerContext> context)
      : socket_(std::move(socket)), context_(std::move(context)) {}

  void start() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->read_more();
    });
  }

 private:
  void read_more() {
    socket_.async_read_some(buffer_.prepare(FIRST_READ_BYTES),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                              if (ec) return;  // closed or failed before a request: nothing to answer
                              self->buffer_.commit(bytes);
                              self->decide();
                            });
  }

  void decide() {
    const std::string_view received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const std::size_t compared = std::min(received.size(), HTTP2_PREFACE.size());
    if (received.substr(0, compared) != HTTP2_PREFACE.substr(0, compared)) {
      return serve_http1(std::move(socket_), std::move(context_), std::move(buffer_));
    }
    if (compared < HTTP2_PREFACE.size()) return read_more();
    serve_http2(std::move(socket_), std::move(context_), received);
  }

  tcp::socket socket_;
  std::shared_ptr<ServerContext> context_;
  beast::flat_buffer buffer_;
};

}  // namespace

void serve_connection(tcp::socket socket, std::shared_ptr<ServerContext> context) {
  std::make_shared<ProtocolDetector>(std::move(socket), std::move(context))->start();
}

}  // namespace zelvora
