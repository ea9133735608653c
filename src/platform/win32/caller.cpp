// Caller identity on Windows: the owning process of the client's socket from
// the connection table, the user of its token, and names and SIDs from the
// account database.
// Thread safety: no shared state; see caller.hpp for what may block.

#include "platform/caller.hpp"

#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#include <utility>

#include "platform/win32/caller_rules.hpp"
#include "platform/win32/security_descriptor_rule.hpp"
#include "platform/win32/tcp_table.hpp"
#include "platform/win32/win32_text.hpp"

namespace zelvora::platform {
namespace {

using win32::LocalMemory;

// Compared as text with `caller.sid` in is_system_account, so both must use the same "S-1-..."
// spelling.
constexpr std::string_view LOCAL_SYSTEM = "S-1-5-18";

// The SID of `text` ("S-1-5-..."), or null when it is not one.
LocalMemory sid_of(const std::string& text) {
  const std::optional<std::wstring> wide = win32::to_utf16(text);
  PSID sid = nullptr;
  // An embedded NUL is refused first because c_str() would end the text there: "S-1-5-18", a NUL
  // and more would otherwise pass as S-1-5-18. The SID that the conversion allocates goes straight
  // into a LocalMemory.
  if (!wide || wide->find(L'\0') != std::wstring::npos || !::ConvertStringSidToSidW(wide->c_str(), &sid)) return {};
  return LocalMemory(sid);
}

struct AccountName {
  std::string name;  // "DOMAIN\name", or "name" without a domain
  SID_NAME_USE use = SidTypeUnknown;
};

// Looks the SID up in the account database. nullopt covers a SID without a name, a failed lookup,
// an empty name and a name that does not convert to UTF-8; callers then fall back to the SID or to
// an empty name.
std::optional<AccountName> account_of(PSID sid) {
  std::wstring name(256, L'\0');
  std::wstring domain(256, L'\0');
  // The first try uses 256 characters for each buffer. If that is too small, the call reports the
  // sizes it needs and the second try uses them.
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD domain_length = static_cast<DWORD>(domain.size());
    SID_NAME_USE use = SidTypeUnknown;
    if (::LookupAccountSidW(nullptr, sid, name.data(), &name_length, domain.data(), &domain_length, &use)) {
      // On success the lengths leave out the terminating NUL, so this cuts the buffers to the text
      // itself. The domain must be cut before the empty() test below, which would otherwise see
      // 256 characters.
      name.resize(name_length);
      domain.resize(domain_length);
      const std::optional<std::string> text = win32::to_utf8(domain.empty() ? name : domain + L"\\" + name);
      if (!text || name.empty()) return std::nullopt;
      return AccountName{*text, use};
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    name.resize(name_length);
    domain.resize(domain_length);
  }
  return std::nullopt;
}

// Whatever is not a user or a computer counts as a group, an unknown use included. BUILTIN\Users,
// for example, is an alias and gives true.
bool is_group_use(SID_NAME_USE use) { return use != SidTypeUser && use != SidTypeComputer; }

// The caller of the process `pid`, which owns the client's socket in the
// first reading; the second reading confirms it while the process is held.
Caller identify_process(std::uint32_t pid, const win32::TcpEndpoints& ours) {
  const std::string process = "the client's process (PID " + std::to_string(pid) + ")";
  // The limited query right is enough to open the process token and is granted for more processes
  // than full query access.
  const HANDLE opened = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (opened == nullptr)
    return Caller::unknown(process + " cannot be opened: " + describe_os_error({::GetLastError()}));
  // Not used again, but it must live until the function returns: the open handle keeps the PID
  // from passing to another process while the table is read a second time.
  const UniqueHandle held(win32::to_native(opened));
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(opened, TOKEN_QUERY | TOKEN_DUPLICATE, &raw_token)) {
    return Caller::unknown(process + " does not let its token be read: " + describe_os_error({::GetLastError()}));
  }
  const UniqueHandle token(win32::to_native(raw_token));
  const std::optional<std::string> sid = win32::token_user(raw_token);
  if (!sid) return Caller::unknown(process + " has a token without a readable user");
  HANDLE raw_identification = nullptr;
  // CheckTokenMembership needs an impersonation token, and a process has a primary one, hence the
  // copy and the TOKEN_DUPLICATE right above. The identification level allows membership checks
  // but no acting as the client.
  if (!::DuplicateToken(raw_token, SecurityIdentification, &raw_identification)) {
    return Caller::unknown(process + " does not let its token be copied: " + describe_os_error({::GetLastError()}));
  }
  auto identification = std::make_shared<const UniqueHandle>(win32::to_native(raw_identification));

  // The process is held, so its PID cannot be reused: it must still own the
  // client's socket, and the client must still be connected.
  auto second = win32::read_tcp_table(ours.family, win32::TcpTableKind::connections);
  if (auto* error = std::get_if<OsError>(&second)) {
    return Caller::unknown("the connection table cannot be read: " + describe_os_error(*error));
  }
  const auto rows = win32::find_connection_rows(std::get<std::vector<win32::TcpTableRow>>(second), ours);
  // Should the first owner have exited before OpenProcess, with its PID given to a new process,
  // the token read above is the wrong one. The row then no longer shows this PID as a connected
  // owner, and the caller stays unknown.
  if (auto problem = win32::unconfirmed_owner(rows, pid)) return Caller::unknown(*problem);
  Caller caller;
  caller.known = true;
  caller.sid = *sid;
  caller.token = std::move(identification);
  return caller;
}

}  // namespace

namespace win32 {

std::optional<std::string> token_user(HANDLE token) {
  // The first call has no buffer and is expected to fail; it only fills in the size. A size still
  // at 0 means the token could not be queried at all.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> user(size);
  if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size)) return std::nullopt;
  // The Sid pointer points into `user`, so the text has to be made while that buffer exists.
  std::string sid = sid_text(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
  if (sid.empty()) return std::nullopt;
  return sid;
}

// Takes the first table reading and picks the PID from it; identify_process then opens that
// process and takes the second. Every failure on the way returns an unknown caller with its
// reason.
Caller identify_caller_at(const TcpEndpoints& ours) {
  auto first = read_tcp_table(ours.family, TcpTableKind::connections);
  if (auto* error = std::get_if<OsError>(&first)) {
    return Caller::unknown("the connection table cannot be read: " + describe_os_error(*error));
  }
  auto owner = client_process(find_connection_rows(std::get<std::vector<TcpTableRow>>(first), ours));
  if (auto* problem = std::get_if<std::string>(&owner)) return Caller::unknown(std::move(*problem));
  return identify_process(std::get<std::uint32_t>(owner), ours);
}

}  // namespace win32

PendingCaller begin_identify_caller(NativeSocket connection) {
  const std::optional<win32::TcpEndpoints> ours = win32::read_socket_endpoints(connection);
  if (!ours) return Caller::unknown("the connection has no address pair");
  // Captures the address pair by value, not the socket, so the later lookup does not touch the
  // connection.
  return PendingCaller([ours = *ours] { return win32::identify_caller_at(ours); });
}

// Does the whole lookup on the calling thread, both table readings included.
Caller identify_caller(NativeSocket connection) { return begin_identify_caller(connection).identify(); }

// Nothing is kept: the lookup reads the connection table later, off the I/O
// threads, from the pair it reads here.
struct CallerLookup::Kept {};

CallerLookup::CallerLookup() = default;
CallerLookup::~CallerLookup() = default;

PendingCaller CallerLookup::begin(NativeSocket connection, const TcpEndpoint& /*listener*/,
                                  const TcpEndpoint& /*peer*/) {
  return begin_identify_caller(connection);
}

// Returns an empty string for an unknown caller, an unreadable SID or one without a name, which
// describe_caller takes as "show the SID alone".
std::string account_name(const Caller& caller) {
  if (!caller.known) return {};
  const LocalMemory sid = sid_of(caller.sid);
  if (!sid) return {};
  const std::optional<AccountName> account = account_of(sid.get());
  return account ? account->name : std::string{};
}

bool is_system_account(const Caller& caller) noexcept { return caller.known && caller.sid == LOCAL_SYSTEM; }

// Tests only `member.sid`, which may be a group or the caller's own account. Whatever cannot be
// checked counts as no member. A group that the token holds as deny-only, such as Administrators
// in an unelevated administrator's token, does not count either.
bool is_control_member(const Caller& caller, const ControlMember& member) {
  if (!caller.known || !caller.token || !caller.token->valid()) return false;
  const LocalMemory sid = sid_of(member.sid);
  BOOL member_of = FALSE;
  if (!sid || !::CheckTokenMembership(win32::to_handle(caller.token->get()), sid.get(), &member_of)) return false;
  return member_of != FALSE;
}

// Resolves the name anew on each call; a name that does not resolve gives false and its reason is
// dropped.
bool is_group_member(const Caller& caller, const std::string& group) {
  auto resolved = resolve_control_member(group);
  const auto* member = std::get_if<ControlMember>(&resolved);
  return member != nullptr && is_control_member(caller, *member);
}

std::variant<ControlMember, std::string> resolve_control_member(const std::string& entry) {
  if (entry.empty()) return std::string("an empty name");
  // Decides by the prefix alone: "S-1-5-32-545" is a SID, and so is "s-team", which then fails as
  // an invalid one instead of being looked up as a name.
  const bool sid_form = entry.size() > 2 && (entry[0] == 'S' || entry[0] == 's') && entry[1] == '-';
  if (sid_form) {
    const LocalMemory sid = sid_of(entry);
    if (!sid) return "not a valid SID: " + describe_os_error({::GetLastError()});
    const std::string canonical = win32::sid_text(sid.get());
    // A SID without a name here (another domain's, say) still counts.
    const std::optional<AccountName> account = account_of(sid.get());
    // With no name to show, the SID text stands in for it, and the entry is marked as a group
    // because its kind is unknown.
    if (!account) return ControlMember{canonical, canonical, true};
    return ControlMember{account->name, canonical, is_group_use(account->use)};
  }
  const std::optional<std::wstring> wide = win32::to_utf16(entry);
  if (!wide || wide->find(L'\0') != std::wstring::npos) return std::string("not a valid name");
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  std::wstring domain(256, L'\0');
  // Ends only by the break on success or by the return below, which a second "buffer too small"
  // also takes, so there are at most two lookups.
  for (int attempt = 0;; ++attempt) {
    DWORD sid_size = static_cast<DWORD>(sid.size());
    DWORD domain_length = static_cast<DWORD>(domain.size());
    SID_NAME_USE use = SidTypeUnknown;
    if (::LookupAccountNameW(nullptr, wide->c_str(), sid.data(), &sid_size, domain.data(), &domain_length, &use)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || attempt == 1) {
      return "names no account or group: " + describe_os_error({error});
    }
    sid.resize(sid_size);
    domain.resize(domain_length);
  }
  const std::string text = win32::sid_text(sid.data());
  if (text.empty()) return std::string("names an account whose SID cannot be read");
  // Looks the name up again from the SID, so that different spellings of one account end in one
  // form: "users" becomes "BUILTIN\Users".
  const std::optional<AccountName> account = account_of(sid.data());
  if (!account) return ControlMember{entry, text, true};
  return ControlMember{account->name, text, is_group_use(account->use)};
}

std::string_view system_account_name() noexcept { return "LocalSystem"; }

// Does no lookup itself: `account` comes from the caller of this function, for example from
// account_name. The result reads like "S-1-5-32-545 (BUILTIN\Users)".
std::string describe_caller(const Caller& caller, const std::string& account) {
  if (!caller.known) return "an unidentified caller (" + caller.unknown_reason + ")";
  return account.empty() ? caller.sid : caller.sid + " (" + account + ")";
}

}  // namespace zelvora::platform
