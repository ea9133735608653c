// Who may start and stop: the policy over callers and routes, end to end
// through the control server with clients of other accounts (the system's
// own answer names them) and an unidentified caller; the audit records read
// back from a journal socket the test binds; the status reply's "caller"
// object. Playing other accounts needs root; those tests skip otherwise.

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "control/caller_json.hpp"
#include "control/test_server.hpp"
#include "hub/hub.hpp"
#include "support/client_as.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_journal.hpp"

namespace zelvora {
namespace {

using Fields = std::map<std::string, std::string>;

// A client the tests play: the account its request is sent from, and whether the server gets to
// learn it.
struct Caller {
  const char* name;
  uid_t uid;        // the client's account
  bool identified;  // false: the server is made to take it for unidentified
};

struct Route {
  const char* method;
  const char* target;
  bool controls;  // start or stop
};

const Caller ROOT{"root", 0, true};
const Caller MEMBER{"member (nobody, group nogroup)", test::NOBODY_UID, true};
const Caller NON_MEMBER{"non-member (daemon)", test::DAEMON_UID, true};
// Its connection really comes from uid 0, so a refusal shows that an unidentified caller is not
// granted root's rights.
const Caller UNKNOWN{"unidentified", 0, false};
// The order matters: later tests pick /stop as ROUTES[1], and /stop follows /start so that an
// allowed caller's program is stopped again.
const Route ROUTES[] = {
    {"POST", "/start", true}, {"POST", "/stop", true}, {"GET", "/ping", false}, {"GET", "/logs", false}};

std::string start_body() { return "{\"path\": \"" + test::helper_child_path() + "\", \"arg\": \"x\"}"; }

// Gives each test a fresh hub and a journal socket in a temporary directory; request() starts a
// server on them for one request, and the test then reads the record that request left.
class AccessPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to play clients of other accounts";
    ASSERT_TRUE(journal_.bound());
  }

  // Runs `caller`'s request on `route` against a server under `group` (empty: the default policy).
  test::RawReply request(const std::string& group, const Caller& caller, const Route& route) {
    testing::TestServer server(hub_, [&](control::ControlServerOptions& options) {
      options.policy = control::AccessPolicy::for_control_group(group);
      options.log = platform::SystemLog(journal_.path());
      if (!caller.identified) {
        // Replaces the system's answer about the connection, which would otherwise name the
        // account.
        options.read_caller = [](boost::asio::ip::tcp::socket&) {
          return platform::Caller::unknown("the client closed the connection before it was identified");
        };
      }
    });
    // The server's listening record comes first and must be taken here, or the test's next
    // receive() would get it in place of the request's record.
    const Fields listening = journal_.receive();
    EXPECT_EQ(listening.count("LISTEN_ADDRESS"), 1U);
    const std::string body = std::string(route.target) == "/start" ? start_body() : "";
    return test::http1_request_as(caller.uid, caller.uid, server.port(), route.method, route.target, body);
  }

  Hub hub_;
  // Declared before journal_, whose initializer asks it for a path; members are built in this
  // order and destroyed in reverse.
  test::TempDir dir_;
  test::TestJournal journal_{dir_.file("journal.socket")};
};

// Sends each of four callers to each of four routes, on a new server every time but with one hub
// and one journal.
TEST_F(AccessPolicyTest, UnderAGroupOnlyRootAndMembersStartAndStop) {
  const std::string policy = "root and members of the group nogroup";
  struct Case {
    Caller caller;
    bool may_control;
    std::string who;  // how a refusal names the caller
  };
  const Case cases[] = {
      {ROOT, true, ""},
      {MEMBER, true, ""},
      {NON_MEMBER, false, "this connection belongs to uid 1 (daemon)"},
      {UNKNOWN, false,
       "the service could not tell who this connection belongs to: the client closed the connection before it was "
       "identified"},
  };
  for (const Case& c : cases) {
    for (const Route& route : ROUTES) {
      SCOPED_TRACE(std::string(c.caller.name) + " " + route.target);
      const test::RawReply reply = request("nogroup", c.caller, route);
      // Ping and logs are expected to leave no record, so none is read; a stray one would be taken
      // for the next request's listening record and fail there.
      if (!route.controls) {
        EXPECT_EQ(reply.status, 200) << "ping and logs stay open: " << reply.body;
        continue;
      }
      const Fields record = journal_.receive();
      const std::string action = std::string(route.target).substr(1);
      EXPECT_EQ(record.at("CONTROL_ACTION"), action);
      EXPECT_EQ(record.at("PROTOCOL"), "HTTP/1.1");
      EXPECT_NE(record.at("PEER_PORT"), "0");
      if (action == "start") {
        EXPECT_EQ(record.at("PROGRAM_PATH"), test::helper_child_path());
        EXPECT_EQ(record.at("ARGUMENT_LENGTH"), "1");
      }
      if (c.caller.identified) {
        EXPECT_EQ(record.at("CALLER_UID"), std::to_string(c.caller.uid));
      } else {
        EXPECT_EQ(record.count("CALLER_UID"), 0U);
        EXPECT_NE(record.at("CALLER_UNKNOWN_REASON"), "");
      }
      if (c.may_control) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(record.at("CONTROL_DECISION"), "allowed");
        // An allowed request has status 200 either way; text in the reply moves the record from
        // priority 5 to 4.
        EXPECT_EQ(record.at("PRIORITY"), reply.body.empty() ? "5" : "4");
      } else {
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, "Only " + policy + " may start or stop the program; " + c.who);
        EXPECT_EQ(record.at("CONTROL_DECISION"), "refused");
        EXPECT_EQ(record.at("PRIORITY"), "4");
        EXPECT_EQ(record.at("CONTROL_POLICY"), policy);
      }
    }
  }
  hub_.stop();
}

TEST_F(AccessPolicyTest, ByDefaultEveryoneStartsAndStopsAndIsRecorded) {
  for (const Caller& caller : {NON_MEMBER, UNKNOWN}) {
    SCOPED_TRACE(caller.name);
    // The empty group selects the default policy. Nothing was started on this hub, yet the stop is
    // answered with an empty 200 and recorded as stopped.
    const test::RawReply reply = request("", caller, ROUTES[1]);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    const Fields record = journal_.receive();
    EXPECT_EQ(record.at("CONTROL_DECISION"), "allowed");
    EXPECT_EQ(record.at("CONTROL_RESULT"), "stopped");
  }
}

TEST_F(AccessPolicyTest, AGroupThatDoesNotExistLeavesRootAlone) {
  EXPECT_EQ(request("no-such-group-zelvora", ROOT, ROUTES[1]).status, 200);
  // Discards the first request's record; otherwise the second request() would take it for its own
  // listening record and fail.
  journal_.receive();
  // This caller was allowed under nogroup, so the refusal comes from the unknown group.
  EXPECT_EQ(request("no-such-group-zelvora", MEMBER, ROUTES[1]).status, 403);
}

// Calls the renderer directly with hand-made callers, so it needs neither root nor the fixture.
TEST(CallerJson, RendersWhoTheServiceTakesTheCallerFor) {
  platform::Caller alice;
  alice.known = true;
  alice.uid = 1000;
  platform::Caller windows_user;
  windows_user.known = true;
  windows_user.sid = "S-1-5-21-1-2-3-1001";
  const auto restricted = control::AccessPolicy::for_control_group("zelvora");
  struct Case {
    const char* name;
    platform::Caller caller;
    control::CallerStanding standing;
    control::AccessPolicy policy;
    std::string expected;
  };
  // One uid appears twice: an empty account name leaves the account field out, and the
  // default-constructed policy reads as everyone. The sid and unknown cases also check JSON
  // escaping of a backslash and of quotes.
  const Case cases[] = {
      {"named uid",
       alice,
       {"alice", true},
       {},
       R"({"known":true,"uid":1000,"account":"alice","may_control":true,"policy":"everyone"})"},
      {"nameless uid",
       alice,
       {"", false},
       restricted,
       R"({"known":true,"uid":1000,"may_control":false,"policy":"root and members of the group zelvora"})"},
      {"sid",
       windows_user,
       {"HOST\\bob", true},
       {},
       R"({"known":true,"sid":"S-1-5-21-1-2-3-1001","account":"HOST\\bob","may_control":true,"policy":"everyone"})"},
      {"unknown",
       platform::Caller::unknown("the \"client\" left"),
       {"", false},
       restricted,
       R"({"known":false,"unknown_reason":"the \"client\" left","may_control":false,"policy":"root and members of the group zelvora"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(control::render_caller_json(c.caller, c.standing, c.policy), c.expected);
  }
}

}  // namespace
}  // namespace zelvora
