// The TCP tables with owning processes (see tcp_table.hpp).
// Thread safety: no state.

#include "platform/win32/tcp_table.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

namespace zelvora::platform::win32 {
namespace {

// The table's port fields hold the port in network byte order in their low
// 16 bits.
std::uint16_t table_port(DWORD field) { return ntohs(static_cast<u_short>(field & 0xffff)); }

void copy_ipv4(std::array<std::uint8_t, 16>& out, DWORD address) { std::memcpy(out.data(), &address, 4); }

TcpTableRow row_of(const MIB_TCPROW_OWNER_PID& row) {
  TcpTableRow out;
  out.endpoints.family = AF_INET;
  copy_ipv4(out.endpoints.local_address, row.dwLocalAddr);
  out.endpoints.local_port = table_port(row.dwLocalPort);
  copy_ipv4(out.endpoints.remote_address, row.dwRemoteAddr);
  out.endpoints.remote_port = table_port(row.dwRemotePort);
  out.state = row.dwState;
  out.pid = row.dwOwningPid;
  return out;
}

TcpTableRow row_of(const MIB_TCP6ROW_OWNER_PID& row) {
  TcpTableRow out;
  out.endpoints.family = AF_INET6;
  std::memcpy(out.endpoints.local_address.data(), row.ucLocalAddr, 16);
  out.endpoints.local_port = table_port(row.dwLocalPort);
  std::memcpy(out.endpoints.remote_address.data(), row.ucRemoteAddr, 16);
  out.endpoints.remote_port = table_port(row.dwRemotePort);
  out.state = row.dwState;
  out.pid = row.dwOwningPid;
  return out;
}

// `Table` must be the layout the buffer was filled with, since the cast checks nothing. The
// element type of its `table` array then picks the row_of overload. The buffer may be longer than
// the data; only dwNumEntries says where the rows end.
template <class Table>
std::vector<TcpTableRow> rows_of(const std::vector<std::uint8_t>& buffer) {
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  std::vector<TcpTableRow> rows;
  rows.reserve(table->dwNumEntries);
  for (DWORD index = 0; index < table->dwNumEntries; ++index) rows.push_back(row_of(table->table[index]));
  return rows;
}

// The family picks the sockaddr layout to read. For any other family the result is false, with
// `out` and `port` left as they were.
bool endpoint_of(const sockaddr_storage& address, std::array<std::uint8_t, 16>& out, std::uint16_t& port) {
  if (address.ss_family == AF_INET) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(out.data(), &ipv4.sin_addr, 4);
    port = ntohs(ipv4.sin_port);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(out.data(), &ipv6.sin6_addr, 16);
    port = ntohs(ipv6.sin6_port);
    return true;
  }
  return false;
}

}  // namespace

// The fields are filled by position, so this order must follow the declaration in TcpEndpoints.
// Local port 50000 with remote port 80 becomes local 80 with remote 50000; reversing twice gives
// the original back.
TcpEndpoints reversed(const TcpEndpoints& endpoints) {
  return {endpoints.family, endpoints.remote_address, endpoints.remote_port, endpoints.local_address,
          endpoints.local_port};
}

std::variant<std::vector<TcpTableRow>, OsError> read_tcp_table(int family, TcpTableKind kind) {
  const TCP_TABLE_CLASS table_class =
      kind == TcpTableKind::connections ? TCP_TABLE_OWNER_PID_CONNECTIONS : TCP_TABLE_OWNER_PID_LISTENER;
  std::vector<std::uint8_t> buffer(16 * 1024);
  // The table may grow between the size query and the read: a few tries.
  for (int attempt = 0;; ++attempt) {
    // Set anew on each pass: the call takes the buffer's size here and overwrites it with the size
    // it needs.
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD result = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, static_cast<ULONG>(family), table_class, 0);
    if (result == NO_ERROR) break;
    // Attempt 4 is the fifth call; if the table still does not fit, ERROR_INSUFFICIENT_BUFFER
    // itself goes to the caller.
    if (result != ERROR_INSUFFICIENT_BUFFER || attempt == 4) return OsError{result};
    // A quarter more than the call asked for leaves room for new rows: 40000 bytes needed gives a
    // buffer of 50000.
    buffer.resize(size + size / 4);
  }
  if (family == AF_INET6) return rows_of<MIB_TCP6TABLE_OWNER_PID>(buffer);
  return rows_of<MIB_TCPTABLE_OWNER_PID>(buffer);
}

std::optional<TcpEndpoints> read_socket_endpoints(NativeSocket socket) {
  const auto native = static_cast<SOCKET>(socket);
  sockaddr_storage local{};
  sockaddr_storage remote{};
  int local_length = sizeof local;
  int remote_length = sizeof remote;
  // getpeername fails on a socket without a peer, so a listening one yields nullopt. The socket
  // stays the caller's and is not closed here.
  if (::getsockname(native, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(native, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0 ||
      local.ss_family != remote.ss_family) {
    return std::nullopt;
  }
  TcpEndpoints endpoints;
  endpoints.family = local.ss_family;
  if (!endpoint_of(local, endpoints.local_address, endpoints.local_port) ||
      !endpoint_of(remote, endpoints.remote_address, endpoints.remote_port)) {
    return std::nullopt;
  }
  return endpoints;
}

}  // namespace zelvora::platform::win32
