#pragma once
// One HTTP/1.x connection of the control server: requests read one after
// another and answered in order while the connection is persistent.
//
// Thread safety: every step runs on the connection's strand (the socket's
// executor); the object lives as long as an operation holds shared_from_this().

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace zelvora {

class ServerContext;

// Serves HTTP/1.x on `socket`, whose executor must be a strand. `received`
// holds bytes already read from the connection (possibly none).
void serve_http1(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                 boost::beast::flat_buffer received);

}  // namespace zelvora
