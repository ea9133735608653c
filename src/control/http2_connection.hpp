#pragma once
// One HTTP/2 connection of the control server (prior knowledge, no TLS):
// every stream is one request, and the streams are served concurrently.
//
// Thread safety: everything runs on the socket's executor, the connection's
// event loop or its own strand; replies made on the blocking pools are posted back to it.

#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace zelvora::control {

class ConnectionCaller;
class ServerContext;

// Serves HTTP/2 on `socket`. `received` (at least the client preface) is
// consumed before this returns; `caller` (not null) is the connection's,
// shared by every stream. No other handler of the socket may be pending.
void serve_http2(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context, std::string_view received,
                 std::shared_ptr<ConnectionCaller> caller);

}  // namespace zelvora::control
