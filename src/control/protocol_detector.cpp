// Reads until the bytes match the 24-byte HTTP/2 client preface or stop
// matching it, then hands the socket and the bytes read to the HTTP/2 or the
// HTTP/1 connection. Nothing is allocated until the client sends something
// (IdleRead), so a silent connection costs only its socket.
// Thread safety: one operation at a time is pending on the socket.

#include "control/protocol_detector.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "control/http1_connection.hpp"
#include "control/http2_connection.hpp"
#include "control/idle_read.hpp"
#include "control/server_context.hpp"

namespace zelvora::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Enough for the preface and the first frames, or a small HTTP/1 request.
constexpr std::size_t IDLE_READ_BYTES = 512;

class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
 public:
  ProtocolDetector(tcp::socket socket, std::shared_ptr<ServerContext> context)
      : socket_(std::move(socket)), context_(std::move(context)) {}

  void start() { read_more(); }

 private:
  void read_more() {
    idle_read_.async_read(socket_, [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
      if (ec) return;  // closed or failed before a request: nothing to answer
      self->idle_read_.move_into(self->received_, bytes);
      self->decide();
    });
  }

  void decide() {
    const std::string_view received(static_cast<const char*>(received_.data().data()), received_.size());
    const std::size_t compared = std::min(received.size(), HTTP2_PREFACE.size());
    if (received.substr(0, compared) != HTTP2_PREFACE.substr(0, compared)) {
      return serve_http1(std::move(socket_), std::move(context_), std::move(received_));
    }
    if (compared < HTTP2_PREFACE.size()) return read_more();
    serve_http2(std::move(socket_), std::move(context_), received);
  }

  tcp::socket socket_;
  std::shared_ptr<ServerContext> context_;
  IdleRead<IDLE_READ_BYTES> idle_read_;
  beast::flat_buffer received_;
};

}  // namespace

void serve_connection(tcp::socket socket, std::shared_ptr<ServerContext> context) {
  std::make_shared<ProtocolDetector>(std::move(socket), std::move(context))->start();
}

}  // namespace zelvora::control
