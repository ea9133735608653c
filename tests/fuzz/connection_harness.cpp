// One fuzz input through a control-server connection; see connection_harness.hpp.
//
// Everything runs on one io_context, on the calling thread, apart from the
// server's blocking pool. The server's socket carries an executor that counts
// as outstanding work, and every copy of it (the connection's strand, a reply
// coming back from the pool) does too, so the io_context runs out of work
// exactly when the connection and all it started are gone.

#include "connection_harness.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "connection_replies.hpp"
#include "control/control_server.hpp"
#include "control/protocol_detector.hpp"
#include "control/server_context.hpp"
#include "hub/hub.hpp"

namespace zelvora::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local_stream = asio::local::stream_protocol;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// No file has this digest: every start is refused once the file is hashed,
// and no program is ever launched.
constexpr std::string_view NO_PROGRAM_DIGEST = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Bit 7 of the plan: replies have stopped once nothing happened for this long.
constexpr auto QUIET = std::chrono::milliseconds(1);
// The last write takes whatever is left, so tiny pieces cost little time.
constexpr std::size_t MAX_WRITES = 16;
constexpr int SMALL_SOCKET_BUFFER = 2048;  // the kernel raises it to its own minimum
constexpr std::size_t MAX_KEPT_REPLY_BYTES = std::size_t{16} << 20;

constexpr std::uint8_t CHUNK_BITS = 0x3f;
constexpr std::uint8_t SMALL_BUFFERS_BIT = 0x40;
constexpr std::uint8_t LINGER_BIT = 0x80;

// The server side shared by every input.
struct Server {
  Server() { std::signal(SIGPIPE, SIG_IGN); }
  Hub hub{NO_PROGRAM_DIGEST};
  std::shared_ptr<control::ServerContext> context =
      std::make_shared<control::ServerContext>(hub, control::CONTROL_PORT, control::ServerLimits{});
  asio::io_context io;
};

Server& server() {
  static Server shared;
  return shared;
}

[[noreturn]] void hang(const char* what) {
  std::fprintf(stderr, "connection hang: %s after %lld s\n", what, static_cast<long long>(INPUT_DEADLINE.count()));
  std::abort();
}

// Reads everything the server sends until it closes.
class ReplyReader {
 public:
  explicit ReplyReader(local_stream::socket& socket) : socket_(socket) {}

  void start() {
    socket_.async_read_some(asio::buffer(buffer_), [this](error_code ec, std::size_t bytes) {
      total_ += bytes;
      if (replies_.size() < MAX_KEPT_REPLY_BYTES) replies_.append(buffer_.data(), bytes);
      if (ec) {
        ended_ = true;  // end of stream, or reset when the server closed with bytes unread
        return;
      }
      start();
    });
  }

  bool ended() const { return ended_; }
  bool complete() const { return total_ == replies_.size(); }
  const std::string& replies() const { return replies_; }

 private:
  local_stream::socket& socket_;
  std::array<char, 65536> buffer_;
  std::string replies_;
  std::size_t total_ = 0;
  bool ended_ = false;
};

// Bytes this end wrote that the server has not read yet.
int unread_by_server(local_stream::socket& client) {
  int queued = 0;
  if (::ioctl(client.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

void shrink_buffers(int fd) {
  const int size = SMALL_SOCKET_BUFFER;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace

std::string run_connection_input(FuzzedProtocol protocol, std::span<const std::uint8_t> input) {
  if (input.empty()) return {};
  Server& shared = server();
  const std::uint8_t plan = input[0];
  std::string bytes(protocol == FuzzedProtocol::http2 ? HTTP2_PREFACE : std::string_view());
  bytes.append(input.begin() + 1, input.end());
  const std::size_t root = plan & CHUNK_BITS;
  const std::size_t chunk = root == 0 ? std::max<std::size_t>(bytes.size(), 1) : root * root;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "socketpair failed";
  if ((plan & SMALL_BUFFERS_BIT) != 0) {
    shrink_buffers(pair[0]);
    shrink_buffers(pair[1]);
  }

  shared.io.restart();
  local_stream::socket client(shared.io);
  error_code ec;
  client.assign(local_stream(), pair[1], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    return "socket assign failed";
  }
  {
    // Scoped: even moved from, a socket keeps its executor, and with it work.
    tcp::socket server_side(
        asio::make_strand(asio::require(shared.io.get_executor(), asio::execution::outstanding_work.tracked)));
    server_side.assign(tcp::v4(), pair[0], ec);
    if (ec) {
      ::close(pair[0]);
      return "socket assign failed";
    }
    control::serve_connection(std::move(server_side), shared.context);
  }
  ReplyReader reader(client);
  reader.start();

  const Clock::time_point deadline = Clock::now() + INPUT_DEADLINE;
  auto step = [&](const char* what) {
    if (Clock::now() >= deadline) hang(what);
    shared.io.run_one_until(deadline);
  };

  bool write_failed = false;
  std::size_t writes = 0;
  for (std::size_t offset = 0, length = 0; offset < bytes.size() && !write_failed; offset += length) {
    length = ++writes == MAX_WRITES ? bytes.size() - offset : std::min(chunk, bytes.size() - offset);
    bool written = false;
    asio::async_write(client, asio::buffer(bytes.data() + offset, length), [&](error_code write_ec, std::size_t) {
      written = true;
      write_failed = static_cast<bool>(write_ec);  // the server closed first
    });
    while (!written) step("a write was never taken");
    while (!reader.ended() && unread_by_server(client) > 0) step("the server stopped reading");
  }
  // HTTP/1 answers every request before it looks for the end of stream;
  // HTTP/2 drops what is still being answered when the client's end comes.
  const bool speaks_http2 = std::string_view(bytes).starts_with(HTTP2_PREFACE);
  if (speaks_http2 && (plan & LINGER_BIT) != 0) {
    while (!reader.ended() && shared.io.run_one_for(QUIET) > 0) {
      if (Clock::now() >= deadline) hang("the replies never stopped");
    }
  }
  client.shutdown(local_stream::socket::shutdown_send, ec);
  while (!shared.io.stopped()) step("the connection did not end after the client's end of stream");
  // Gone with it: every byte it charged to the budgets all connections share.
  if (shared.context->unfinished_heads().used() != 0 || shared.context->unfinished_bodies().used() != 0) {
    return "bytes still charged to a shared budget after the connection ended";
  }

  if (!reader.complete()) return {};  // too much to keep; its framing is not checked
  // The detector, not the target, decides which protocol the server spoke.
  return speaks_http2 ? http2_replies_violation(reader.replies()) : http1_replies_violation(reader.replies());
}

}  // namespace zelvora::testing
