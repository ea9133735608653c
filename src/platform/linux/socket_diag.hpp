#pragma once
// TCP sockets as the kernel's socket diagnostics (NETLINK_SOCK_DIAG,
// inet_diag) describe them: who created a socket, its inode and its state.
// One query costs microseconds however many sockets exist, and needs no
// capability.
//
// Thread safety: every free function may be called from any thread; each
// opens and closes a netlink socket of its own. A SocketDiagChannel is used
// by one thread at a time.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/handle.hpp"
#include "platform/socket.hpp"

namespace zelvora::platform {

// The IPv4 or IPv6 endpoint in an address the kernel filled in (accept,
// getsockname).
TcpEndpoint tcp_endpoint_of(const sockaddr_storage& address) noexcept;

// One TCP socket's address pair, addresses in network byte order
// (IPv4: the first 4 bytes), ports in host order.
struct TcpSocketId {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> local_address{};
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> remote_address{};
  std::uint16_t remote_port = 0;

  friend bool operator==(const TcpSocketId&, const TcpSocketId&) = default;
};

// What the kernel says of one socket.
struct TcpSocketRecord {
  TcpSocketId id;
  std::uint32_t uid = 0;    // the uid the socket was created under
  std::uint32_t inode = 0;  // 0: no process holds it any more
  std::uint8_t state = 0;   // TCP_ESTABLISHED, TCP_LISTEN, ... (netinet/tcp.h)
};

// The socket the kernel finds for exactly `id` (its lookup may answer with
// another socket, a listener, which the caller must check). On failure a
// short, single-line description: the netlink socket failed, the kernel
// answered with an error (no such socket), or the answer was not a reply to
// this query.
std::variant<TcpSocketRecord, std::string> find_tcp_socket(const TcpSocketId& id);

// A netlink socket kept for many exact lookups (an event loop's): opened at
// the first, and opened anew after an exchange that ended before its reply
// was read in full. Each query carries a number of its own; a message
// numbered otherwise (the reply to an earlier query) is skipped, never
// taken as the answer. A lookup never waits: the kernel answers while the
// query is sent.
class SocketDiagChannel {
 public:
  SocketDiagChannel() = default;
  // Adopts an open NETLINK_SOCK_DIAG socket (a test keeps a copy of it).
  explicit SocketDiagChannel(UniqueHandle netlink);

  // Opens the channel's socket now rather than at the first query, so that
  // a server's descriptors are all made when it starts; false when the
  // system refuses (the first query then tries again).
  bool open();

  // As the free find_tcp_socket, on this channel's socket.
  std::variant<TcpSocketRecord, std::string> find_tcp_socket(const TcpSocketId& id);

  // The number the last query carried (0 before the first).
  std::uint32_t last_sequence() const noexcept { return sequence_; }

 private:
  UniqueHandle netlink_;
  std::uint32_t sequence_ = 0;
};

// Every TCP socket of `family` in the LISTEN state, or a description of why
// they could not be listed.
std::variant<std::vector<TcpSocketRecord>, std::string> list_tcp_listeners(int family);

// The address pair of a connected socket as its own end sees it; false when
// it has none (not connected, or not TCP over IPv4 or IPv6).
bool read_tcp_socket_id(int socket, TcpSocketId& id);

}  // namespace zelvora::platform
