#pragma once
// The rules by which the connection table names a connection's caller,
// apart from the table reads and the token so that every rule can be tried
// on its own, and the lookup that applies them.
// Thread safety: the rules are pure; identify_caller_at reads the system.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/caller.hpp"
#include "platform/win32/tcp_table.hpp"

namespace zelvora::platform::win32 {

// What one reading of the connection table holds of a connection: the
// client's row (local end = our remote end) and our own.
struct ConnectionRows {
  std::optional<TcpTableRow> client;
  std::optional<TcpTableRow> ours;
};
ConnectionRows find_connection_rows(const std::vector<TcpTableRow>& table, const TcpEndpoints& ours);

// The process that owns the client's socket in the first reading, or why
// the caller is unknown: no such row, a socket closing or closed (only
// ESTABLISHED, FIN_WAIT1 and FIN_WAIT2 count), or an owner that names no
// process that can be opened (PID 0, the idle process, or 4, the system).
std::variant<std::uint32_t, std::string> client_process(const ConnectionRows& first);

// Whether the second reading, taken while the client's process `pid` is
// held open, confirms it: the client's socket is still that process's and
// not closing, and our own end is still ESTABLISHED (else the client may
// have gone and another socket taken its address pair). Our end's PID is
// not compared: the address pair names it, and Wine shows 0 there until the
// process itself has used the socket's descriptor. nullopt when it
// confirms, else why not.
std::optional<std::string> unconfirmed_owner(const ConnectionRows& second, std::uint32_t pid);

// The caller of the connection whose address pair, read at accept, is
// `ours`: the client's owning process from the table, its token's user and
// an identification token of it, and the table read again while the
// process is held. Fails closed with the reason.
Caller identify_caller_at(const TcpEndpoints& ours);

// The SID ("S-1-5-...") of the user of `token` (opened with TOKEN_QUERY);
// nullopt when it cannot be read.
std::optional<std::string> token_user(HANDLE token);

}  // namespace zelvora::platform::win32
