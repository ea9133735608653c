#pragma once
// One HTTP/1.x connection of the control server: requests read one after
// another and answered in order while the connection is persistent.
//
// Thread safety: every handler runs on the socket's executor, the
// connection's event loop or a strand of its own (serve_connection), so the read that watches the client while a
// hub call is under way and that call's reply never run at once. The object
// lives as long as an operation holds shared_from_this().

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace zelvora::control {

class ConnectionCaller;
class ServerContext;

// Serves HTTP/1.x on `socket`. `received` holds bytes already read from the
// connection (possibly none); `caller` (not null) is the connection's.
// No other handler of the socket may be pending.
void serve_http1(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                 boost::beast::flat_buffer received, std::shared_ptr<ConnectionCaller> caller);

}  // namespace zelvora::control
