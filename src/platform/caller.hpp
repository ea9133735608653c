#pragma once
// Who is at the other end of an accepted loopback connection, learned from
// the system's own tables (never from anything the client sends), and the
// user database's answers about that account.
//
// Thread safety: every function may be called from any thread; a
// CallerLookup by one thread at a time.
// begin_identify_caller does not block; identify_caller and
// PendingCaller::identify take microseconds on Linux but milliseconds on
// Windows (two reads of the connection table, the client's token), and
// account_name, is_group_member and is_control_member may block for long
// (the user database can be remote), so those run away from the I/O threads
// where they can be slow.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/handle.hpp"
#include "platform/socket.hpp"

namespace zelvora::platform {

// The account that owns a connection's client socket, or why it is unknown.
struct Caller {
  bool known = false;
  std::uint32_t uid = 0;       // Linux, when known
  std::string sid;             // Windows, when known ("S-1-5-...")
  std::string unknown_reason;  // when not known: short, single-line
  // Windows, when known: an identification token of the client's process,
  // taken while it was identified, for membership checks; shared by copies.
  std::shared_ptr<const UniqueHandle> token;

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

// An accepted connection's caller as accept leaves it: already identified
// where that costs microseconds (Linux), or the lookup that identifies it,
// to run later off the I/O threads (Windows). The lookup needs nothing of
// the socket itself, which may have closed by then (the caller is then
// unknown).
class PendingCaller {
 public:
  // Implicit, so that whatever makes callers (a test's reader too) may
  // return one known already.
  PendingCaller(Caller caller) : caller_(std::move(caller)) {}  // NOLINT(google-explicit-constructor)
  explicit PendingCaller(std::function<Caller()> lookup) : lookup_(std::move(lookup)) {}

  // The caller: runs the lookup, if any (it may block). Call it once.
  Caller identify() && { return lookup_ ? lookup_() : std::move(caller_); }

 private:
  Caller caller_;
  std::function<Caller()> lookup_;
};

// Reads without blocking what identifying the caller of `connection` needs
// (its address pair) and identifies it at once where that is cheap.
PendingCaller begin_identify_caller(NativeSocket connection);

// Identifies the callers of the connections one event loop serves, with
// what it keeps from one connection to the next: on Linux the socket
// diagnostics socket (opened with the lookup, or at the first lookup when
// the system refused it then, and closed with the lookup),
// on Windows nothing (its lookups run later, as begin_identify_caller's).
class CallerLookup {
 public:
  CallerLookup();
  ~CallerLookup();
  CallerLookup(const CallerLookup&) = delete;
  CallerLookup& operator=(const CallerLookup&) = delete;

  // As begin_identify_caller, with the address pair taken from what is
  // known already: `listener`, the endpoint the accepting listener is bound
  // to, is the connection's own end when it names one address (a wildcard
  // address or port 0 make the lookup read the connection's own end), and
  // `peer` is the client's end as accept gave it.
  PendingCaller begin(NativeSocket connection, const TcpEndpoint& listener, const TcpEndpoint& peer);

 private:
  struct Kept;  // the backend's
  std::unique_ptr<Kept> kept_;
};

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

// One account or group that a restricted policy names besides the system's
// own account, as the system knows it.
struct ControlMember {
  std::string name;   // as texts show it: "zelvora"; "HOST\zelvora"
  std::string sid;    // Windows: the SID it resolved to; Linux: empty (looked up by name at each check)
  bool group = true;  // a group (its members count) or one account
};

// Resolves an administrator's entry: Linux a group's name, looked up only
// when a caller is checked (the user database may not answer at boot);
// Windows an account or group name ("HOST\zelvora", "Administrators") or a
// SID ("S-1-5-32-544"), resolved now. Otherwise a short text that says why
// the entry names nobody.
std::variant<ControlMember, std::string> resolve_control_member(const std::string& entry);

// Whether the known caller is `member` or belongs to it. Windows: checked on
// the caller's identification token (CheckTokenMembership), so a group the
// token holds for deny only (a non-elevated administrator's
// Administrators) does not count. False for an unknown caller.
bool is_control_member(const Caller& caller, const ControlMember& member);

// "root" or "LocalSystem", as policy texts name the system's own account.
std::string_view system_account_name() noexcept;

// The accounts a restricted policy allows, as texts say it: "root and
// members of the group zelvora"; "LocalSystem, the account HOST\alice and
// members of the group HOST\zelvora"; "LocalSystem" when none resolved.
std::string describe_control_members(const std::vector<ControlMember>& members);

// How texts name the caller: "uid 1000 (alice)", "uid 1000" without a name;
// an unknown caller "an unidentified caller (<reason>)".
std::string describe_caller(const Caller& caller, const std::string& account);

}  // namespace zelvora::platform
