// Caller identity on Linux: the owner of the client's socket through socket
// diagnostics, names and groups from the user database.
// Thread safety: no shared state; a CallerLookup's netlink socket is used
// by its one thread. See caller.hpp for what may block.

#include "platform/caller.hpp"

#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <variant>
#include <vector>

#include "platform/linux/caller_rules.hpp"
#include "platform/linux/socket_diag.hpp"

namespace zelvora::platform {
namespace {

// Whether our own end is still an open, connected TCP socket: a client that
// has gone (and whose address pair another socket may have taken) leaves it
// in CLOSE_WAIT or CLOSE.
bool still_connected(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_state == TCP_ESTABLISHED;
}

// Whether every connection a listener bound to `endpoint` accepts has
// exactly it as its own end: a specific address and port, not a wildcard.
bool names_one_endpoint(const TcpEndpoint& endpoint) {
  if (endpoint.port == 0) return false;
  const std::size_t bytes = endpoint.ipv6 ? 16 : 4;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (endpoint.address[i] != 0) return true;
  }
  return false;
}

// A buffer size for the reentrant user database calls.
std::size_t database_buffer_bytes() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return suggested > 0 ? static_cast<std::size_t>(suggested) : 16 * 1024;
}

std::optional<passwd> find_account(std::uint32_t uid, std::vector<char>& buffer) {
  buffer.resize(database_buffer_bytes());
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int code = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (code == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (code != 0 || found == nullptr) return std::nullopt;
    return entry;
  }
}

std::optional<gid_t> find_group(const std::string& name) {
  std::vector<char> buffer(database_buffer_bytes());
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int code = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (code == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (code != 0 || found == nullptr) return std::nullopt;
    return entry.gr_gid;
  }
}

}  // namespace

Caller identify_caller(NativeSocket connection) {
  const int fd = static_cast<int>(connection);
  TcpSocketId ours;
  if (!read_tcp_socket_id(fd, ours)) return Caller::unknown("the connection has no address pair");
  SocketDiagChannel channel;
  return identify_caller_of(fd, ours, channel);
}

PendingCaller begin_identify_caller(NativeSocket connection) { return identify_caller(connection); }

struct CallerLookup::Kept {
  SocketDiagChannel channel;
};

CallerLookup::CallerLookup() : kept_(std::make_unique<Kept>()) {
  // Opened with the loop: whichever loop accepts a connection first, the
  // service's descriptors are the same from its start.
  kept_->channel.open();
}
CallerLookup::~CallerLookup() = default;

PendingCaller CallerLookup::begin(NativeSocket connection, const TcpEndpoint& listener, const TcpEndpoint& peer) {
  const int fd = static_cast<int>(connection);
  TcpSocketId ours;
  if (names_one_endpoint(listener) && listener.ipv6 == peer.ipv6) {
    ours.family = listener.ipv6 ? AF_INET6 : AF_INET;
    ours.local_address = listener.address;
    ours.local_port = listener.port;
    ours.remote_address = peer.address;
    ours.remote_port = peer.port;
  } else if (!read_tcp_socket_id(fd, ours)) {
    return Caller::unknown("the connection has no address pair");
  }
  return identify_caller_of(fd, ours, kept_->channel);
}

Caller identify_caller_of(int fd, const TcpSocketId& ours, SocketDiagChannel& channel) {
  // The client's socket is the one whose local end is our remote end.
  TcpSocketId theirs;
  theirs.family = ours.family;
  theirs.local_address = ours.remote_address;
  theirs.local_port = ours.remote_port;
  theirs.remote_address = ours.local_address;
  theirs.remote_port = ours.local_port;
  auto answer = channel.find_tcp_socket(theirs);
  return judge_caller_answer(theirs, answer, still_connected(fd));
}

std::string account_name(const Caller& caller) {
  if (!caller.known) return {};
  std::vector<char> buffer;
  const auto entry = find_account(caller.uid, buffer);
  if (!entry || entry->pw_name == nullptr) return {};
  return entry->pw_name;
}

bool is_system_account(const Caller& caller) noexcept { return caller.known && caller.uid == 0; }

bool is_group_member(const Caller& caller, const std::string& group_name) {
  if (!caller.known) return false;
  const std::optional<gid_t> wanted = find_group(group_name);
  if (!wanted) return false;
  std::vector<char> buffer;
  const auto entry = find_account(caller.uid, buffer);
  if (!entry) return false;  // an account without a name has no supplementary groups
  if (entry->pw_gid == *wanted) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    if (count <= static_cast<int>(groups.size())) return false;  // failed for another reason
    groups.resize(static_cast<std::size_t>(count));
  }
  for (const gid_t gid : groups) {
    if (gid == *wanted) return true;
  }
  return false;
}

std::variant<ControlMember, std::string> resolve_control_member(const std::string& entry) {
  if (entry.empty()) return std::string("an empty group name");
  return ControlMember{entry, "", true};
}

bool is_control_member(const Caller& caller, const ControlMember& member) {
  return is_group_member(caller, member.name);
}

std::string_view system_account_name() noexcept { return "root"; }

std::string describe_caller(const Caller& caller, const std::string& account) {
  if (!caller.known) return "an unidentified caller (" + caller.unknown_reason + ")";
  std::string text = "uid " + std::to_string(caller.uid);
  if (!account.empty()) text += " (" + account + ")";
  return text;
}

}  // namespace zelvora::platform
