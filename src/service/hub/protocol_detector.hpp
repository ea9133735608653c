#pragma once
// Serving one accepted connection: HTTP/2 when it opens with the HTTP/2
// client connection preface (prior knowledge, no TLS), HTTP/1.x otherwise.
//
// Thread safety: the connection runs on its own strand; this call may be made
// from any thread.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace zelvora {

class ServerContext;

// Takes over `socket` (whose executor must be a strand) and serves it until
// either side closes it. Returns at once.
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context);

}  // namespace zelvora
