// Who the system says a loopback caller is, and the rules that make any
// doubt an unknown caller. The live cases run in a private network
// namespace (see tests/control/in_private_network); those that play another
// account need root and skip otherwise.

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/caller.hpp"
#include "platform/linux/caller_rules.hpp"
#include "support/client_as.hpp"
#include "support/wait.hpp"

namespace zelvora::platform {
namespace {

TcpSocketId sample_id() {
  TcpSocketId id;
  id.family = AF_INET;
  id.local_address = {127, 0, 0, 1};
  id.local_port = 50000;
  id.remote_address = {127, 0, 0, 1};
  id.remote_port = 47890;
  return id;
}

TEST(JudgeCallerAnswer, CountsOnlyAnExactLiveAnswerWhileOurEndIsConnected) {
  const TcpSocketId asked = sample_id();
  TcpSocketId listener = asked;  // what the kernel's fallback to a listener looks like
  listener.local_port = 47890;
  listener.remote_address = {};
  listener.remote_port = 0;
  struct Case {
    const char* name;
    std::variant<TcpSocketRecord, std::string> answer;
    bool still_connected;
    std::optional<std::uint32_t> uid;  // nullopt: unknown
    const char* reason;
  };
  const Case cases[] = {
      {"live client", TcpSocketRecord{asked, 1000, 77, TCP_ESTABLISHED}, true, 1000, ""},
      {"client half-closed", TcpSocketRecord{asked, 1000, 77, TCP_FIN_WAIT2}, true, 1000, ""},
      {"client closing", TcpSocketRecord{asked, 1000, 77, TCP_FIN_WAIT1}, true, 1000, ""},
      {"error answer", std::string("socket not found: No such file or directory (os error 2)"), true, std::nullopt,
       "socket not found"},
      {"listener instead", TcpSocketRecord{listener, 0, 5, TCP_LISTEN}, true, std::nullopt, "another socket"},
      {"orphaned socket", TcpSocketRecord{asked, 0, 0, TCP_FIN_WAIT2}, true, std::nullopt, "no longer held"},
      {"time wait", TcpSocketRecord{asked, 0, 9, TCP_TIME_WAIT}, true, std::nullopt, "no longer connected"},
      {"closed", TcpSocketRecord{asked, 0, 9, TCP_CLOSE}, true, std::nullopt, "no longer connected"},
      {"our end closed: taken over", TcpSocketRecord{asked, 0, 77, TCP_ESTABLISHED}, false, std::nullopt,
       "closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller caller = judge_caller_answer(asked, c.answer, c.still_connected);
    EXPECT_EQ(caller.known, c.uid.has_value());
    if (c.uid) {
      EXPECT_EQ(caller.uid, *c.uid);
      EXPECT_EQ(caller.unknown_reason, "");
    } else {
      EXPECT_NE(caller.unknown_reason.find(c.reason), std::string::npos) << caller.unknown_reason;
    }
  }
}

// A loopback listener of this process on any free port.
class Listener {
 public:
  explicit Listener(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0) return;
    length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  // Accepts as the server does, keeping the client's end that accept gives.
  int accept(TcpEndpoint& peer) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    peer = tcp_endpoint_of(address);
    return fd;
  }

  // The endpoint it is bound to, as the server knows its listeners'.
  TcpEndpoint endpoint(int family) const {
    TcpEndpoint endpoint;
    endpoint.ipv6 = family == AF_INET6;
    if (endpoint.ipv6) {
      std::memcpy(endpoint.address.data(), &in6addr_loopback, 16);
    } else {
      endpoint.address = {127, 0, 0, 1};
    }
    endpoint.port = port_;
    return endpoint;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A socket of this process (root) that takes over `client_port` and
// connects to the same listener: the address pair of a client that left.
int take_over(int family, std::uint16_t client_port, std::uint16_t server_port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& l = reinterpret_cast<sockaddr_in&>(local);
    auto& r = reinterpret_cast<sockaddr_in&>(remote);
    l.sin_family = r.sin_family = AF_INET;
    l.sin_addr.s_addr = r.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.sin_port = htons(client_port);
    r.sin_port = htons(server_port);
    length = sizeof l;
  } else {
    auto& l = reinterpret_cast<sockaddr_in6&>(local);
    auto& r = reinterpret_cast<sockaddr_in6&>(remote);
    l.sin6_family = r.sin6_family = AF_INET6;
    l.sin6_addr = r.sin6_addr = in6addr_loopback;
    l.sin6_port = htons(client_port);
    r.sin6_port = htons(server_port);
    length = sizeof l;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// In a private network namespace (loopback its only interface), shortens
// how long a closed client's socket lingers, so a takeover can be staged in
// a second; false elsewhere, where the host's setting is left alone.
bool shorten_fin_timeout() {
  std::ifstream interfaces("/proc/net/dev");
  std::string line;
  int count = 0;
  bool only_loopback = true;
  while (std::getline(interfaces, line)) {
    if (++count > 2) only_loopback = only_loopback && line.find("lo:") != std::string::npos;
  }
  if (!only_loopback || count != 3) return false;
  std::ofstream timeout("/proc/sys/net/ipv4/tcp_fin_timeout");
  timeout << "1\n";
  timeout.flush();
  return static_cast<bool>(timeout);
}

TEST(IdentifyCaller, NamesLiveClientsAndFailsClosedOnClientsThatLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to play clients of other accounts";
  using test::ClientEnd;
  struct Case {
    const char* name;
    int family;
    uid_t uid;
    ClientEnd end;
    bool taken_over;                            // a root socket takes the client's address pair before the lookup
    std::optional<std::uint32_t> expected_uid;  // nullopt: unknown
    const char* reason;                         // for an unknown caller: the rule that caught it
  };
  const Case cases[] = {
      {"IPv4 client of nobody", AF_INET, test::NOBODY_UID, ClientEnd::hold, false, test::NOBODY_UID, ""},
      {"IPv6 client of nobody", AF_INET6, test::NOBODY_UID, ClientEnd::hold, false, test::NOBODY_UID, ""},
      {"IPv4 client of root", AF_INET, 0, ClientEnd::hold, false, 0, ""},
      {"IPv4 client of daemon", AF_INET, test::DAEMON_UID, ClientEnd::hold, false, test::DAEMON_UID, ""},
      // The kernel still answers for the gone client's socket: uid 0, inode 0.
      {"IPv4 client gone", AF_INET, test::NOBODY_UID, ClientEnd::close, false, std::nullopt, "no longer held"},
      {"IPv6 client gone", AF_INET6, test::NOBODY_UID, ClientEnd::close, false, std::nullopt, "no longer held"},
      {"IPv4 client reset", AF_INET, test::NOBODY_UID, ClientEnd::reset, false, std::nullopt, "no address pair"},
      // Once the gone client's socket has been dropped, the kernel answers
      // for root's live socket on the same pair: only our end's state tells.
      {"IPv4 client gone, pair taken by root", AF_INET, test::NOBODY_UID, ClientEnd::close, true, std::nullopt,
       "closed the connection before"},
      {"IPv6 client gone, pair taken by root", AF_INET6, test::NOBODY_UID, ClientEnd::close, true, std::nullopt,
       "closed the connection before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The timeout applies to sockets closed from now on.
    if (c.taken_over && !shorten_fin_timeout()) {
      GTEST_SKIP() << "the takeover needs a private network namespace whose FIN_WAIT2 timeout can be shortened";
    }
    Listener listener(c.family);
    ASSERT_NE(listener.port(), 0) << "no loopback listener for this family";
    test::ClientAs client(c.uid, c.uid, c.family, listener.port(), c.end);
    ASSERT_TRUE(client.connected());
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    TcpSocketId ours;
    ASSERT_EQ(read_tcp_socket_id(accepted, ours), c.end != ClientEnd::reset);
    int takeover = -1;
    if (c.taken_over) {
      // The gone client's socket lingers in FIN_WAIT2 until the timeout drops it.
      test::wait_until([&] { return (takeover = take_over(c.family, client.local_port(), listener.port())) >= 0; });
      ASSERT_GE(takeover, 0) << "could not take the client's address pair: " << std::strerror(errno);
      // The trap is real: the kernel now answers for root's live socket.
      TcpSocketId theirs{ours.family, ours.remote_address, ours.remote_port, ours.local_address, ours.local_port};
      test::wait_until([&] {
        auto answer = find_tcp_socket(theirs);
        auto* record = std::get_if<TcpSocketRecord>(&answer);
        return record != nullptr && record->inode != 0 && record->state == TCP_ESTABLISHED;
      });
      const auto answer = find_tcp_socket(theirs);
      ASSERT_TRUE(std::holds_alternative<TcpSocketRecord>(answer));
      EXPECT_EQ(std::get<TcpSocketRecord>(answer).uid, 0U);
    }
    // The pair as read at accept; the lookup after the takeover.
    SocketDiagChannel channel;
    const Caller caller = c.taken_over ? identify_caller_of(accepted, ours, channel) : identify_caller(accepted);
    EXPECT_EQ(caller.known, c.expected_uid.has_value()) << caller.unknown_reason;
    if (c.expected_uid) {
      EXPECT_EQ(caller.uid, *c.expected_uid);
    } else {
      EXPECT_NE(caller.unknown_reason.find(c.reason), std::string::npos) << caller.unknown_reason;
    }
    ::close(accepted);
    if (takeover >= 0) ::close(takeover);
  }
}

// One lookup kept across connections, as an event loop keeps it: each
// connection, looked up in any order, gets its own client's account, from
// the pair its accept and its listener gave (or, for a listener known only
// by a wildcard address, from the socket itself).
TEST(CallerLookup, NamesInterleavedConnectionsEachByItsOwnClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to play clients of other accounts";
  using test::ClientEnd;
  struct Case {
    const char* name;
    int family;
    uid_t uid;
    ClientEnd end;
    bool wildcard_listener;                     // the listener's endpoint is not known to be one address
    std::optional<std::uint32_t> expected_uid;  // nullopt: unknown
  };
  const Case cases[] = {
      {"IPv4 client of nobody", AF_INET, test::NOBODY_UID, ClientEnd::hold, false, test::NOBODY_UID},
      {"IPv6 client of daemon", AF_INET6, test::DAEMON_UID, ClientEnd::hold, false, test::DAEMON_UID},
      {"IPv4 client of root", AF_INET, 0, ClientEnd::hold, false, 0},
      {"IPv4 client gone", AF_INET, test::NOBODY_UID, ClientEnd::close, false, std::nullopt},
      {"IPv4 client reset", AF_INET, test::NOBODY_UID, ClientEnd::reset, false, std::nullopt},
      {"IPv6 client of nobody, wildcard listener", AF_INET6, test::NOBODY_UID, ClientEnd::hold, true, test::NOBODY_UID},
      {"IPv4 client of daemon, wildcard listener", AF_INET, test::DAEMON_UID, ClientEnd::hold, true, test::DAEMON_UID},
  };
  Listener v4(AF_INET);
  Listener v6(AF_INET6);
  ASSERT_NE(v4.port(), 0);
  ASSERT_NE(v6.port(), 0);
  struct Accepted {
    std::unique_ptr<test::ClientAs> client;
    int fd = -1;
    TcpEndpoint listener;
    TcpEndpoint peer;
  };
  std::vector<Accepted> connections;
  for (const Case& c : cases) {
    const Listener& listener = c.family == AF_INET ? v4 : v6;
    Accepted accepted;
    accepted.client = std::make_unique<test::ClientAs>(c.uid, c.uid, c.family, listener.port(), c.end);
    ASSERT_TRUE(accepted.client->connected()) << c.name;
    accepted.fd = listener.accept(accepted.peer);
    ASSERT_GE(accepted.fd, 0) << c.name;
    accepted.listener = listener.endpoint(c.family);
    if (c.wildcard_listener) accepted.listener.address = {};
    connections.push_back(std::move(accepted));
  }
  CallerLookup lookup;
  // Twice round, so that every answer follows one about another connection.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const Caller caller = lookup.begin(connections[i].fd, connections[i].listener, connections[i].peer).identify();
      EXPECT_EQ(caller.known, c.expected_uid.has_value()) << caller.unknown_reason;
      if (c.expected_uid) {
        EXPECT_EQ(caller.uid, *c.expected_uid);
      }
    }
  }
  for (const Accepted& accepted : connections) ::close(accepted.fd);
  // Each client process holds what the ones made before it hold: the last
  // one ends first.
  while (!connections.empty()) connections.pop_back();
}

// Sends an exact lookup of `id` numbered `sequence` on `netlink`, leaving
// its reply unread, as a query that ended early would.
void leave_reply_unread(int netlink, const TcpSocketId& id, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = static_cast<std::uint8_t>(id.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(id.local_port);
  request.body.id.idiag_dport = htons(id.remote_port);
  std::memcpy(request.body.id.idiag_src, id.local_address.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, id.remote_address.data(), sizeof request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ASSERT_EQ(::sendto(netlink, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel),
            static_cast<ssize_t>(sizeof request));
}

// A kept channel holding replies to earlier queries (about another
// connection, or about one that has gone) answers each query about the
// socket asked for.
TEST(SocketDiagChannel, NeverTakesAReplyToAnEarlierQuery) {
  Listener listener(AF_INET);
  ASSERT_NE(listener.port(), 0);
  const auto connect_client = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const int first_client = connect_client();
  const int second_client = connect_client();
  const int first = listener.accept();
  const int second = listener.accept();
  TcpSocketId first_id;
  TcpSocketId second_id;
  ASSERT_TRUE(read_tcp_socket_id(first_client, first_id));
  ASSERT_TRUE(read_tcp_socket_id(second_client, second_id));
  TcpSocketId nobody_id = first_id;  // a pair no socket has: the kernel answers with an error
  nobody_id.local_port = 1;

  const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink < 0) GTEST_SKIP() << "no socket diagnostics here: " << std::strerror(errno);
  SocketDiagChannel channel{UniqueHandle{::dup(netlink)}};
  const auto expect_answer_about = [&](const TcpSocketId& id) {
    const auto answer = channel.find_tcp_socket(id);
    ASSERT_TRUE(std::holds_alternative<TcpSocketRecord>(answer)) << std::get<std::string>(answer);
    EXPECT_EQ(std::get<TcpSocketRecord>(answer).id, id);
  };
  expect_answer_about(first_id);
  // Replies to the query just made's number (an answer and an error) and
  // to a far-off one wait on the socket, about the wrong sockets.
  leave_reply_unread(netlink, first_id, channel.last_sequence());
  leave_reply_unread(netlink, nobody_id, channel.last_sequence());
  leave_reply_unread(netlink, first_id, channel.last_sequence() + 1000);
  expect_answer_about(second_id);
  expect_answer_about(first_id);
  const auto none = channel.find_tcp_socket(nobody_id);
  ASSERT_TRUE(std::holds_alternative<std::string>(none));
  EXPECT_NE(std::get<std::string>(none).find("socket not found"), std::string::npos) << std::get<std::string>(none);
  expect_answer_about(second_id);
  ::close(netlink);
  for (const int fd : {first, second, first_client, second_client}) ::close(fd);
}

TEST(IdentifyCaller, AnUnconnectedSocketIsUnknown) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const Caller caller = identify_caller(fd);
  ::close(fd);
  EXPECT_FALSE(caller.known);
  EXPECT_EQ(caller.unknown_reason, "the connection has no address pair");
}

TEST(CallerTexts, NameTheAccountAndThePolicy) {
  Caller root;
  root.known = true;
  EXPECT_EQ(account_name(root), "root");
  EXPECT_EQ(describe_caller(root, "root"), "uid 0 (root)");
  Caller nameless;
  nameless.known = true;
  nameless.uid = 4123456;
  EXPECT_EQ(account_name(nameless), "");
  EXPECT_EQ(describe_caller(nameless, ""), "uid 4123456");
  EXPECT_EQ(describe_caller(Caller::unknown("gone"), ""), "an unidentified caller (gone)");
  EXPECT_EQ(describe_control_members({{"zelvora", "", true}}), "root and members of the group zelvora");
}

TEST(GroupMembership, PrimaryAndMissingGroups) {
  Caller nobody;
  nobody.known = true;
  nobody.uid = test::NOBODY_UID;
  Caller daemon;
  daemon.known = true;
  daemon.uid = test::DAEMON_UID;
  if (account_name(nobody) != "nobody" || account_name(daemon) != "daemon") {
    GTEST_SKIP() << "the user database has no nobody (65534) and daemon (1)";
  }
  EXPECT_TRUE(is_group_member(nobody, "nogroup"));
  EXPECT_FALSE(is_group_member(daemon, "nogroup"));
  EXPECT_FALSE(is_group_member(nobody, "no-such-group-zelvora"));
  EXPECT_FALSE(is_group_member(Caller::unknown("gone"), "nogroup"));
  EXPECT_TRUE(is_system_account([] {
    Caller root;
    root.known = true;
    return root;
  }()));
  EXPECT_FALSE(is_system_account(Caller::unknown("gone")));
}

}  // namespace
}  // namespace zelvora::platform
