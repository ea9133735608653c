#pragma once
// Who is at the other end of an accepted loopback connection, learned from
// the system's own tables (never from anything the client sends), and the
// user database's answers about that account.
//
// Thread safety: every function may be called from any thread.
// identify_caller does not block (microseconds on Linux); account_name and
// is_group_member may block for long (the user database can be remote), so
// they run away from the I/O threads.

#include <cstdint>
#include <string>

#include "platform/socket.hpp"

namespace zelvora::platform {

// The account that owns a connection's client socket, or why it is unknown.
struct Caller {
  bool known = false;
  std::uint32_t uid = 0;       // Linux, when known
  std::string sid;             // Windows, when known ("S-1-5-...")
  std::string unknown_reason;  // when not known: short, single-line

  static Caller unknown(std::string reason) {
    Caller caller;
    caller.unknown_reason = std::move(reason);
    return caller;
  }
};

// Identifies the account that created the client's end of `connection`, an
// accepted TCP connection over IPv4 or IPv6. Fails closed: an answer that is
// not exactly about this connection, or a client that may have gone, gives
// an unknown caller with the reason. Never fails otherwise.
Caller identify_caller(NativeSocket connection);

// The account's name in the user database; empty when the caller is unknown
// or the account has no name there.
std::string account_name(const Caller& caller);

// Whether the caller is the system's own account (root; LocalSystem), which
// every policy allows.
bool is_system_account(const Caller& caller) noexcept;

// Whether the known caller's account belongs to `group` in the user
// database (primary and supplementary groups). False for an unknown caller
// and for a group that does not exist.
bool is_group_member(const Caller& caller, const std::string& group);

// How texts name the caller: "uid 1000 (alice)", "uid 1000" without a name;
// an unknown caller "an unidentified caller (<reason>)".
std::string describe_caller(const Caller& caller, const std::string& account);

// The accounts a policy naming `group` allows, as texts say it:
// "root and members of the group zelvora".
std::string describe_control_group_policy(const std::string& group);

}  // namespace zelvora::platform
