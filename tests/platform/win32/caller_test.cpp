// Who the system says a loopback caller is on Windows, and the rules that
// make any doubt an unknown caller; the accounts and groups a policy may
// name. Wine gives every process the same user, so the live cases show the
// plumbing: the client is this process, identified by its own token's SID.

#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "platform/caller.hpp"
#include "platform/win32/caller_rules.hpp"
#include "platform/win32/win32_text.hpp"
#include "support/win32_loopback.hpp"

namespace zelvora::platform {
namespace {

using win32::ConnectionRows;
using win32::TcpTableRow;

constexpr std::uint32_t OWN_PID = 700;  // the service's, in our own rows
constexpr std::uint32_t CLIENT_PID = 1234;

TcpTableRow row(std::uint32_t state, std::uint32_t pid) {
  TcpTableRow out;
  out.state = state;
  out.pid = pid;
  return out;
}

TEST(WindowsCallerRules, OnlyALiveClientOfANamedProcessStillConnectedCounts) {
  const TcpTableRow live = row(MIB_TCP_STATE_ESTAB, CLIENT_PID);
  const TcpTableRow ours = row(MIB_TCP_STATE_ESTAB, OWN_PID);
  struct Case {
    const char* name;
    ConnectionRows first;
    ConnectionRows second;
    std::string reason;  // empty: identified as CLIENT_PID's
  };
  const Case cases[] = {
      {"live client", {live, ours}, {live, ours}, ""},
      {"client that shut its sending side",
       {row(MIB_TCP_STATE_FIN_WAIT2, CLIENT_PID), ours},
       {row(MIB_TCP_STATE_FIN_WAIT1, CLIENT_PID), ours},
       ""},
      {"no client row", {std::nullopt, ours}, {live, ours}, "the client's socket is not in the connection table"},
      {"client gone, its socket closing",
       {row(MIB_TCP_STATE_TIME_WAIT, 0), ours},
       {live, ours},
       "the client's socket is closing (TCP state 11)"},
      {"socket of no process",
       {row(MIB_TCP_STATE_ESTAB, 0), ours},
       {live, ours},
       "the client's socket belongs to no process that can be named (PID 0)"},
      {"socket of the system",
       {row(MIB_TCP_STATE_ESTAB, 4), ours},
       {live, ours},
       "the client's socket belongs to no process that can be named (PID 4)"},
      {"owner changed while held",
       {live, ours},
       {row(MIB_TCP_STATE_ESTAB, 999), ours},
       "the client's socket changed owner while it was identified (PID 1234, then 999)"},
      {"client closed meanwhile",
       {live, ours},
       {row(MIB_TCP_STATE_FIN_WAIT2, CLIENT_PID), row(MIB_TCP_STATE_CLOSE_WAIT, OWN_PID)},
       "the client closed the connection before it was identified"},
      {"our end gone meanwhile",
       {live, ours},
       {live, std::nullopt},
       "the client closed the connection before it was identified"},
      {"client row gone meanwhile",
       {live, ours},
       {std::nullopt, ours},
       "the client's socket is not in the connection table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto owner = win32::client_process(c.first);
    std::string reason;
    if (const auto* problem = std::get_if<std::string>(&owner)) {
      reason = *problem;
    } else {
      EXPECT_EQ(std::get<std::uint32_t>(owner), CLIENT_PID);
      reason = win32::unconfirmed_owner(c.second, CLIENT_PID).value_or("");
    }
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(WindowsCallerRules, RowsAreFoundByTheExactAddressPair) {
  win32::TcpEndpoints ours;
  ours.family = AF_INET;
  ours.local_address = {127, 0, 0, 1};
  ours.local_port = 47890;
  ours.remote_address = {127, 0, 0, 1};
  ours.remote_port = 50000;
  TcpTableRow client = row(MIB_TCP_STATE_ESTAB, CLIENT_PID);
  client.endpoints = win32::reversed(ours);
  TcpTableRow server = row(MIB_TCP_STATE_ESTAB, OWN_PID);
  server.endpoints = ours;
  TcpTableRow other_port = client;
  other_port.endpoints.local_port = 50001;
  TcpTableRow other_address = client;
  other_address.endpoints.local_address = {127, 0, 0, 2};
  const ConnectionRows rows = win32::find_connection_rows({other_port, other_address, server, client}, ours);
  ASSERT_TRUE(rows.client && rows.ours);
  EXPECT_EQ(rows.client->endpoints, client.endpoints);
  EXPECT_EQ(rows.ours->pid, OWN_PID);
  EXPECT_FALSE(win32::find_connection_rows({other_port, other_address}, ours).client);
}

// A loopback connection of this process over the family of the parameter.
class LiveCaller : public ::testing::TestWithParam<LoopbackAddress> {
 protected:
  void SetUp() override {
    std::string problem;
    bool missing = false;
    connection = test::connect_loopback(GetParam(), problem, missing);
    if (!connection && missing) GTEST_SKIP() << "the address does not exist here: " << problem;
    ASSERT_TRUE(connection) << problem;
  }

  std::optional<test::LoopbackConnection> connection;
};

TEST_P(LiveCaller, IsThisProcessByItsTokensUser) {
  const std::string own = test::own_user_sid();
  ASSERT_FALSE(own.empty());
  // A client has sent its request by the time it is identified (and Wine
  // names a socket's process only once the process has used it).
  ASSERT_TRUE(test::send_and_receive_byte(*connection));

  // The client's row is found by the exact address pair in either family;
  // Wine 8 leaves every IPv6 row's process 0, which no check can get past.
  const auto ours = win32::read_socket_endpoints(connection->accepted.get());
  ASSERT_TRUE(ours);
  const auto table = win32::read_tcp_table(ours->family, win32::TcpTableKind::connections);
  ASSERT_TRUE(std::holds_alternative<std::vector<TcpTableRow>>(table));
  const ConnectionRows rows = win32::find_connection_rows(std::get<std::vector<TcpTableRow>>(table), *ours);
  ASSERT_TRUE(rows.client && rows.ours) << "the connection's two rows";
  if (rows.client->pid == 0)
    GTEST_SKIP() << "this system's table names no process for the client's socket (Wine: IPv6)";
  EXPECT_EQ(rows.client->pid, ::GetCurrentProcessId());

  const Caller caller = identify_caller(connection->accepted.get());
  ASSERT_TRUE(caller.known) << caller.unknown_reason;
  EXPECT_EQ(caller.sid, own);
  ASSERT_TRUE(caller.token && caller.token->valid()) << "an identification token for membership checks";
  EXPECT_NE(account_name(caller), "");
  // The token answers membership as this process's own token does (Wine's
  // holds Administrators enabled, Backup Operators not): it is the caller's.
  HANDLE own_token = nullptr;
  HANDLE own_identification = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own_token));
  ASSERT_TRUE(::DuplicateToken(own_token, SecurityIdentification, &own_identification));
  ::CloseHandle(own_token);
  const UniqueHandle own_held(win32::to_native(own_identification));
  bool some_member = false;
  bool some_other = false;
  for (const char* sid : {"S-1-5-32-544", "S-1-5-32-545", "S-1-5-32-551", "S-1-1-0", "S-1-5-18"}) {
    SCOPED_TRACE(sid);
    PSID binary = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidA(sid, &binary));
    BOOL expected = FALSE;
    ASSERT_TRUE(::CheckTokenMembership(own_identification, binary, &expected));
    ::LocalFree(binary);
    EXPECT_EQ(is_control_member(caller, {sid, sid, true}), expected != FALSE);
    (expected != FALSE ? some_member : some_other) = true;
  }
  EXPECT_TRUE(some_member && some_other) << "the table tells members from others";
}

TEST_P(LiveCaller, WhoClosedBeforeTheLookupIsUnknown) {
  // Accept reads the address pair; the lookup runs later, as on the service's
  // blocking pool. The client leaves in between.
  ASSERT_TRUE(test::send_and_receive_byte(*connection));
  PendingCaller pending = begin_identify_caller(connection->accepted.get());
  connection->client.reset();
  // Ours goes to CLOSE_WAIT once the client's FIN arrives: wait for our end
  // to read the end of the stream.
  char byte = 0;
  EXPECT_EQ(::recv(static_cast<SOCKET>(connection->accepted.get()), &byte, 1, 0), 0) << "the client's end of stream";
  const Caller caller = std::move(pending).identify();
  EXPECT_FALSE(caller.known);
  EXPECT_FALSE(caller.token);
  EXPECT_NE(caller.unknown_reason, "");
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, LiveCaller, ::testing::Values(LoopbackAddress::ipv4, LoopbackAddress::ipv6),
                         [](const auto& family) { return family.param == LoopbackAddress::ipv4 ? "IPv4" : "IPv6"; });

TEST(WindowsCaller, AnUnknownOrTokenlessCallerBelongsToNothing) {
  const ControlMember administrators{"BUILTIN\\Administrators", "S-1-5-32-544", true};
  EXPECT_FALSE(is_control_member(Caller::unknown("gone"), administrators));
  Caller tokenless;
  tokenless.known = true;
  tokenless.sid = "S-1-5-32-544";
  EXPECT_FALSE(is_control_member(tokenless, administrators)) << "membership is read from a token, never assumed";
  Caller local_system;
  local_system.known = true;
  local_system.sid = "S-1-5-18";
  EXPECT_TRUE(is_system_account(local_system));
  EXPECT_FALSE(is_system_account(tokenless));
  EXPECT_EQ(describe_caller(local_system, "NT AUTHORITY\\SYSTEM"), "S-1-5-18 (NT AUTHORITY\\SYSTEM)");
  EXPECT_EQ(describe_caller(Caller::unknown("gone"), ""), "an unidentified caller (gone)");
}

TEST(ControlMembers, NamesAndSidsResolveOnceAndTheRestSaysWhy) {
  const std::string own = test::own_user_sid();
  Caller self;
  self.known = true;
  self.sid = own;
  const std::string own_name = account_name(self);
  ASSERT_FALSE(own_name.empty());
  struct Case {
    std::string entry;
    std::string sid;  // empty: does not resolve
    bool group = true;
    std::string problem;  // part of the reason when it does not resolve
  };
  const Case cases[] = {
      {"S-1-5-32-544", "S-1-5-32-544", true, ""},
      {"Administrators", "S-1-5-32-544", true, ""},
      {"BUILTIN\\Users", "S-1-5-32-545", true, ""},
      {own, own, false, ""},
      {own_name, own, false, ""},
      {"no-such-account-zelvora", "", true, "names no account or group"},
      {"S-1-not-a-sid", "", true, "not a valid SID"},
      {"", "", true, "an empty name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto resolved = resolve_control_member(c.entry);
    if (c.sid.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(resolved));
      EXPECT_NE(std::get<std::string>(resolved).find(c.problem), std::string::npos) << std::get<std::string>(resolved);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ControlMember>(resolved)) << std::get<std::string>(resolved);
    const ControlMember& member = std::get<ControlMember>(resolved);
    EXPECT_EQ(member.sid, c.sid);
    EXPECT_EQ(member.group, c.group);
    EXPECT_FALSE(member.name.empty());
  }
  EXPECT_EQ(std::get<ControlMember>(resolve_control_member(own)).name, own_name) << "the account's own name";
}

TEST(ControlMembers, PolicyTextsListAccountsAndGroups) {
  EXPECT_EQ(describe_control_members({}), "LocalSystem");
  EXPECT_EQ(describe_control_members({{"HOST\\zelvora", "S-1-5-21-1-2-3-1001", true}}),
            "LocalSystem and members of the group HOST\\zelvora");
  EXPECT_EQ(describe_control_members({{"HOST\\alice", "S-1-5-21-1-2-3-1002", false},
                                      {"HOST\\zelvora", "S-1-5-21-1-2-3-1001", true},
                                      {"BUILTIN\\Administrators", "S-1-5-32-544", true}}),
            "LocalSystem, the account HOST\\alice, members of the group HOST\\zelvora and members of the group "
            "BUILTIN\\Administrators");
}

}  // namespace
}  // namespace zelvora::platform
