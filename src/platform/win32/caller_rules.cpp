// The connection table's rules for naming a caller (see caller_rules.hpp).
// Thread safety: pure.

#include "platform/win32/caller_rules.hpp"

#include <winsock2.h>
#include <iphlpapi.h>

namespace zelvora::platform::win32 {
namespace {

// The system's idle process and the System process own sockets no user
// process holds (closed ones, the kernel's own).
constexpr std::uint32_t IDLE_PID = 0;
constexpr std::uint32_t SYSTEM_PID = 4;

// A client may have sent its request and shut its sending side.
bool holds_connection(std::uint32_t state) {
  return state == MIB_TCP_STATE_ESTAB || state == MIB_TCP_STATE_FIN_WAIT1 || state == MIB_TCP_STATE_FIN_WAIT2;
}

std::optional<std::string> client_row_problem(const ConnectionRows& rows) {
  if (!rows.client) return std::string("the client's socket is not in the connection table");
  if (!holds_connection(rows.client->state)) {
    return "the client's socket is closing (TCP state " + std::to_string(rows.client->state) + ")";
  }
  return std::nullopt;
}

}  // namespace

ConnectionRows find_connection_rows(const std::vector<TcpTableRow>& table, const TcpEndpoints& ours) {
  const TcpEndpoints theirs = reversed(ours);
  ConnectionRows rows;
  for (const TcpTableRow& row : table) {
    if (row.endpoints == theirs) rows.client = row;
    if (row.endpoints == ours) rows.ours = row;
  }
  return rows;
}

std::variant<std::uint32_t, std::string> client_process(const ConnectionRows& first) {
  if (auto problem = client_row_problem(first)) return *problem;
  const std::uint32_t pid = first.client->pid;
  if (pid == IDLE_PID || pid == SYSTEM_PID) {
    return "the client's socket belongs to no process that can be named (PID " + std::to_string(pid) + ")";
  }
  return pid;
}

std::optional<std::string> unconfirmed_owner(const ConnectionRows& second, std::uint32_t pid) {
  if (!second.ours || second.ours->state != MIB_TCP_STATE_ESTAB) {
    return std::string("the client closed the connection before it was identified");
  }
  if (auto problem = client_row_problem(second)) return problem;
  if (second.client->pid != pid) {
    return "the client's socket changed owner while it was identified (PID " + std::to_string(pid) + ", then " +
           std::to_string(second.client->pid) + ")";
  }
  return std::nullopt;
}

}  // namespace zelvora::platform::win32
