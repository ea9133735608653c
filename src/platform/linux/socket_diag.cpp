// Socket diagnostics over NETLINK_SOCK_DIAG (see socket_diag.hpp).
// Thread safety: no shared state; a query owns its netlink socket, or its
// channel's while the channel is used by one thread.

#include "platform/linux/socket_diag.hpp"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/handle.hpp"

namespace zelvora::platform {
namespace {

// Replies are read in pieces of these sizes: an exact lookup's one answer,
// or a part of a dump of listeners (which may take several).
constexpr std::size_t LOOKUP_BYTES = 1024;
constexpr std::size_t DUMP_BYTES = 32 * 1024;
constexpr std::uint32_t ALL_STATES = 0xFFFFFFFFU;

// Netlink aligns every message to 4 bytes.
constexpr std::size_t aligned(std::size_t bytes) { return (bytes + 3U) & ~std::size_t{3U}; }
constexpr std::size_t HEADER_BYTES = aligned(sizeof(nlmsghdr));

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

std::string netlink_failure(const char* what, int code) {
  return std::string(what) + ": " + describe_os_error(OsError{static_cast<std::uint32_t>(code)});
}

void put_id(inet_diag_sockid& out, const TcpSocketId& id) {
  out.idiag_sport = htons(id.local_port);
  out.idiag_dport = htons(id.remote_port);
  std::memcpy(out.idiag_src, id.local_address.data(), sizeof out.idiag_src);
  std::memcpy(out.idiag_dst, id.remote_address.data(), sizeof out.idiag_dst);
  out.idiag_if = 0;
  out.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  out.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

TcpSocketRecord record_of(const inet_diag_msg& message) {
  TcpSocketRecord record;
  record.id.family = message.idiag_family;
  record.id.local_port = ntohs(message.id.idiag_sport);
  record.id.remote_port = ntohs(message.id.idiag_dport);
  const std::size_t address_bytes = message.idiag_family == AF_INET ? 4 : 16;
  std::memcpy(record.id.local_address.data(), message.id.idiag_src, address_bytes);
  std::memcpy(record.id.remote_address.data(), message.id.idiag_dst, address_bytes);
  record.uid = message.idiag_uid;
  record.inode = message.idiag_inode;
  record.state = message.idiag_state;
  return record;
}

UniqueHandle open_diag_socket() {
  return UniqueHandle{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
}

// How an exchange ended: `failure` empty on success; `clean` when the
// socket holds nothing more of it (the kernel's whole reply was read).
struct ExchangeEnd {
  std::string failure;
  bool clean = true;
};

// One netlink exchange with the kernel on `fd`: sends `request` numbered
// `sequence` and hands each inet_diag answer to `take` until the kernel says
// it is done (a dump) or after the first answer (an exact lookup). Messages
// numbered otherwise answer an earlier query on a kept socket: skipped,
// never taken. Anything else unexpected is a failure, not skipped: the
// answer must be about what was asked. An exact lookup's reply is queued
// while the request is sent, so it is read without waiting (nothing there
// is a failure, never a blocked thread); a dump's later parts are made as
// the reader asks, so a dump waits.
template <class Take>
ExchangeEnd exchange(int fd, DiagRequest request, std::uint32_t sequence, bool dump, Take take) {
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  request.header.nlmsg_seq = sequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) {
    return {netlink_failure("socket diagnostics query failed", errno), false};
  }

  std::vector<char> buffer(dump ? DUMP_BYTES : LOOKUP_BYTES);
  const int wait = dump ? 0 : MSG_DONTWAIT;
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    const ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC | wait,
                                        reinterpret_cast<sockaddr*>(&from), &from_length);
    if (received < 0) {
      if (errno == EINTR) continue;
      return {netlink_failure("socket diagnostics reply failed", errno), false};
    }
    if (static_cast<std::size_t>(received) > buffer.size()) return {"socket diagnostics reply too long", false};
    if (from.nl_pid != 0) return {"socket diagnostics reply not from the kernel", false};
    const auto total = static_cast<std::size_t>(received);
    std::size_t offset = 0;
    while (total - offset >= sizeof(nlmsghdr)) {
      nlmsghdr header{};
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      if (header.nlmsg_len < HEADER_BYTES || header.nlmsg_len > total - offset) {
        return {"socket diagnostics reply cut short", false};
      }
      const char* payload = buffer.data() + offset + HEADER_BYTES;
      const std::size_t payload_bytes = header.nlmsg_len - HEADER_BYTES;
      offset += aligned(header.nlmsg_len);
      if (header.nlmsg_seq != sequence) continue;  // an earlier query's
      if (header.nlmsg_type == NLMSG_DONE) return {};
      if (header.nlmsg_type == NLMSG_ERROR) {
        if (payload_bytes < sizeof(nlmsgerr)) return {"socket diagnostics error cut short", false};
        nlmsgerr error{};
        std::memcpy(&error, payload, sizeof error);
        return {netlink_failure("socket not found", -error.error), true};
      }
      if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload_bytes < sizeof(inet_diag_msg)) {
        return {"socket diagnostics reply of an unexpected kind", false};
      }
      inet_diag_msg message{};
      std::memcpy(&message, payload, sizeof message);
      take(message);
      if (!dump) return {};
    }
  }
}

}  // namespace

SocketDiagChannel::SocketDiagChannel(UniqueHandle netlink) : netlink_(std::move(netlink)) {}

bool SocketDiagChannel::open() {
  if (!netlink_) netlink_ = open_diag_socket();
  return static_cast<bool>(netlink_);
}

std::variant<TcpSocketRecord, std::string> SocketDiagChannel::find_tcp_socket(const TcpSocketId& id) {
  if (!open()) return netlink_failure("socket diagnostics unavailable", errno);
  DiagRequest request{};
  request.body.sdiag_family = static_cast<std::uint8_t>(id.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ALL_STATES;
  put_id(request.body.id, id);
  std::optional<TcpSocketRecord> found;
  const ExchangeEnd end = exchange(static_cast<int>(netlink_.get()), request, ++sequence_, false,
                                   [&](const inet_diag_msg& message) { found = record_of(message); });
  // What an exchange that ended early left unread must not wait there for
  // a later query: the next one starts on a new socket.
  if (!end.clean) netlink_.reset();
  if (!end.failure.empty()) return end.failure;
  if (!found) return std::string("socket diagnostics gave no answer");
  return *found;
}

std::variant<TcpSocketRecord, std::string> find_tcp_socket(const TcpSocketId& id) {
  return SocketDiagChannel{}.find_tcp_socket(id);
}

std::variant<std::vector<TcpSocketRecord>, std::string> list_tcp_listeners(int family) {
  DiagRequest request{};
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1U << TCP_LISTEN;
  const UniqueHandle netlink = open_diag_socket();
  if (!netlink) return netlink_failure("socket diagnostics unavailable", errno);
  std::vector<TcpSocketRecord> listeners;
  const ExchangeEnd end =
      exchange(static_cast<int>(netlink.get()), request, 1, true, [&](const inet_diag_msg& message) {
        if (message.idiag_state == TCP_LISTEN) listeners.push_back(record_of(message));
      });
  if (!end.failure.empty()) return end.failure;
  return listeners;
}

TcpEndpoint tcp_endpoint_of(const sockaddr_storage& address) noexcept {
  TcpEndpoint endpoint;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    endpoint.ipv6 = true;
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(endpoint.address.data(), &v4.sin_addr, 4);
    endpoint.port = ntohs(v4.sin_port);
  }
  return endpoint;
}

bool read_tcp_socket_id(int socket, TcpSocketId& id) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_length = sizeof local;
  socklen_t remote_length = sizeof remote;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0 ||
      local.ss_family != remote.ss_family) {
    return false;
  }
  id = TcpSocketId{};
  id.family = local.ss_family;
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    std::memcpy(id.local_address.data(), &l.sin_addr, 4);
    std::memcpy(id.remote_address.data(), &r.sin_addr, 4);
    id.local_port = ntohs(l.sin_port);
    id.remote_port = ntohs(r.sin_port);
    return true;
  }
  if (local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    std::memcpy(id.local_address.data(), &l.sin6_addr, 16);
    std::memcpy(id.remote_address.data(), &r.sin6_addr, 16);
    id.local_port = ntohs(l.sin6_port);
    id.remote_port = ntohs(r.sin6_port);
    return true;
  }
  return false;
}

}  // namespace zelvora::platform
