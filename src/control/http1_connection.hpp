#pragma once
// One HTTP/1.x connection of the control server: requests read one after
// another and answered in order while the connection is persistent.
//
// Thread safety: one operation at a time is pending on a connection (read,
// hub call or write, each started by the previous one's handler), so its
// handlers never run concurrently and need no strand. The object lives as
// long as an operation holds shared_from_this().

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace zelvora::control {

class ServerContext;

// Serves HTTP/1.x on `socket`. `received` holds bytes already read from the
// connection (possibly none). No other handler of the socket may be pending.
void serve_http1(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                 boost::beast::flat_buffer received);

}  // namespace zelvora::control
