// Who may start and stop on Windows, over callers: LocalSystem, a member of
// a group the policy names, a non-member and an unidentified caller, through
// the server's own decision (the 403 text, the status reply's caller
// object). Wine gives every process the same user, so the member and the
// non-member are this process itself, identified from a loopback
// connection, under a policy naming a group its token holds and one naming
// a group it does not.

#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "control/server_context.hpp"
#include "hub/hub.hpp"
#include "support/win32_loopback.hpp"

namespace zelvora::control {
namespace {

// Whether this process's own token holds `sid` as a group that counts.
bool own_token_holds(const char* sid) {
  HANDLE token = nullptr;
  HANDLE identification = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token)) return false;
  const bool duplicated = ::DuplicateToken(token, SecurityIdentification, &identification) != FALSE;
  ::CloseHandle(token);
  if (!duplicated) return false;
  PSID binary = nullptr;
  BOOL member = FALSE;
  if (::ConvertStringSidToSidA(sid, &binary)) {
    ::CheckTokenMembership(identification, binary, &member);
    ::LocalFree(binary);
  }
  ::CloseHandle(identification);
  return member != FALSE;
}

// The first of `sids` that this process's token holds (or does not).
std::optional<std::string> first_held(const std::vector<const char*>& sids, bool held) {
  for (const char* sid : sids) {
    if (own_token_holds(sid) == held) return std::string(sid);
  }
  return std::nullopt;
}

// `call` for `caller` under `policy`, decided as the server decides it.
Reply run(Hub& hub, const AccessPolicy& policy, const platform::Caller& caller, HubCall::Kind kind) {
  ServerContext context(hub, 0, ServerLimits{}, {}, policy, platform::SystemLog(""));
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  Reply reply;
  HubCall call;
  call.kind = kind;
  context.run_blocking(std::move(call), std::stop_token{}, std::make_shared<ConnectionCaller>(caller, 50000),
                       "HTTP/1.1", io.get_executor(), [&](Reply done) {
                         reply = std::move(done);
                         guard.reset();
                       });
  io.run();
  return reply;
}

TEST(WindowsAccessPolicy, LocalSystemAndMembersStartAndStopOthersAreRefused) {
  std::string problem;
  bool missing = false;
  auto connection = test::connect_loopback(platform::LoopbackAddress::ipv4, problem, missing);
  ASSERT_TRUE(connection) << problem;
  ASSERT_TRUE(test::send_and_receive_byte(*connection));
  const platform::Caller self = platform::identify_caller(connection->accepted.get());
  ASSERT_TRUE(self.known) << self.unknown_reason;
  const std::string who = platform::describe_caller(self, platform::account_name(self));

  const auto held = first_held({"S-1-5-32-544", "S-1-5-32-545", "S-1-1-0"}, true);
  const auto not_held = first_held({"S-1-5-32-551", "S-1-5-32-550", "S-1-5-32-549"}, false);
  if (!held || !not_held) GTEST_SKIP() << "this process's token holds none, or all, of the groups tried";
  std::vector<std::string> problems;
  const AccessPolicy members = AccessPolicy::for_entries({*held}, problems);
  const AccessPolicy others = AccessPolicy::for_entries({*not_held}, problems);
  ASSERT_TRUE(problems.empty()) << problems.front();

  platform::Caller local_system;
  local_system.known = true;
  local_system.sid = "S-1-5-18";
  struct Case {
    const char* name;
    platform::Caller caller;
    const AccessPolicy& policy;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"LocalSystem under any policy", local_system, others, ""},
      {"a member", self, members, ""},
      {"a non-member", self, others,
       "Only " + others.description() + " may start or stop the program; this connection belongs to " + who},
      {"an unidentified caller", platform::Caller::unknown("the client left"), members,
       "Only " + members.description() +
           " may start or stop the program; the service could not tell who this connection belongs to: the client "
           "left"},
      {"anyone by default", platform::Caller::unknown("the client left"), AccessPolicy{}, ""},
  };
  Hub hub;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply stop = run(hub, c.policy, c.caller, HubCall::Kind::stop);
    if (c.refusal.empty()) {
      EXPECT_EQ(stop.status, 200U);
      EXPECT_EQ(stop.body.view(), "") << "nothing was running";
    } else {
      EXPECT_EQ(stop.status, 403U);
      EXPECT_EQ(stop.body.view(), c.refusal);
    }
    const Reply status = run(hub, c.policy, c.caller, HubCall::Kind::status);
    EXPECT_EQ(status.status, 200U);
    const std::string may = c.refusal.empty() ? "\"may_control\":true" : "\"may_control\":false";
    EXPECT_NE(status.body.view().find(may), std::string::npos) << status.body.view();
  }
  EXPECT_EQ(members.description().rfind("LocalSystem and members of the group ", 0), 0U) << members.description();
}

}  // namespace
}  // namespace zelvora::control
