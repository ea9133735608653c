#pragma once
// Serving one accepted connection: HTTP/2 when it opens with the HTTP/2
// client connection preface (prior knowledge, no TLS), HTTP/1.x otherwise.
//
// Thread safety: this call may be made from any thread; the connection's
// handlers then run on the socket's executor, which must be an event loop
// run by one thread alone or a strand of the connection's own (its reads,
// deadlines and hub replies are serialised on it).

#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace zelvora::control {

class ConnectionCaller;
class ServerContext;

// Takes over `socket` (whose executor is as above) and serves it
// until either side closes it, every request as from `caller` (null: an
// unidentified caller). Returns at once.
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                      std::shared_ptr<ConnectionCaller> caller = nullptr);

}  // namespace zelvora::control
