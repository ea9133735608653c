#pragma once
// One HTTP/2 connection of the control server (prior knowledge, no TLS):
// every stream is one request, and the streams are served concurrently.
//
// Thread safety: everything runs on the connection's strand (the socket's
// executor); replies made on the blocking pool are posted back to it.

#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace zelvora {

class ServerContext;

// Serves HTTP/2 on `socket`, whose executor must be a strand; must be called
// on that strand. `received` (at least the client preface) is consumed before
// this returns.
void serve_http2(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                 std::string_view received);

}  // namespace zelvora
