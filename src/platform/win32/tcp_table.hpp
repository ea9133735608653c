#pragma once
// The system's TCP tables with each socket's owning process
// (GetExtendedTcpTable), IPv4 and IPv6 in one row shape, and the address
// pair of a connected socket in the same shape.
// Thread safety: reads of the system's state; no state of its own.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/handle.hpp"
#include "platform/socket.hpp"

namespace zelvora::platform::win32 {

// One socket's address pair. Addresses in network byte order, an IPv4 one
// in the first four bytes; ports in host byte order.
struct TcpEndpoints {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> local_address{};
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> remote_address{};
  std::uint16_t remote_port = 0;

  bool operator==(const TcpEndpoints&) const = default;
};

// The same connection seen from its other end.
TcpEndpoints reversed(const TcpEndpoints& endpoints);

struct TcpTableRow {
  TcpEndpoints endpoints;
  std::uint32_t state = 0;  // MIB_TCP_STATE_*
  std::uint32_t pid = 0;    // the owning process; 0 for sockets no process holds
};

enum class TcpTableKind {
  connections,  // TCP_TABLE_OWNER_PID_CONNECTIONS
  listeners,    // TCP_TABLE_OWNER_PID_LISTENER
};

// The table of `family` (AF_INET or AF_INET6), or the error of the call.
std::variant<std::vector<TcpTableRow>, OsError> read_tcp_table(int family, TcpTableKind kind);

// The address pair of the connected `socket`; nullopt when either end
// cannot be read.
std::optional<TcpEndpoints> read_socket_endpoints(NativeSocket socket);

}  // namespace zelvora::platform::win32
