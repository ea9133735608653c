// whoami's reading of the status reply's "caller" object.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ctl/commands.hpp"

namespace zelvora::ctl {
namespace {

// A caller is named by uid or by sid, with the account in brackets when there is one. If `known`
// is false, `unknown_reason` takes the place of the name, while `may_control` and `policy` still
// make the second sentence.
TEST(Whoami, DescribesTheCallerObject) {
  struct Case {
    // Shown by SCOPED_TRACE when a row fails.
    const char* name;
    const char* caller;
    std::optional<std::string> expected;  // nullopt: refused as not a caller object
  };
  // In the raw strings a double backslash is JSON's escape for one backslash, so "NT
  // AUTHORITY\\SYSTEM" is expected back with a single one. The refused rows lack the policy, lack
  // both uid and sid, or are no JSON object at all.
  const Case cases[] = {
      {"named uid, allowed", R"({"known":true,"uid":1000,"account":"alice","may_control":true,"policy":"everyone"})",
       "The service takes you for uid 1000 (alice).\nYou may start and stop the program (allowed: everyone).\n"},
      {"nameless uid, refused",
       R"({"known":true,"uid":4242,"may_control":false,"policy":"root and members of the group zelvora"})",
       "The service takes you for uid 4242.\nYou may not start or stop the program (allowed: root and members of "
       "the group zelvora).\n"},
      {"sid",
       R"({"known":true,"sid":"S-1-5-18","account":"NT AUTHORITY\\SYSTEM","may_control":true,"policy":"everyone"})",
       "The service takes you for S-1-5-18 (NT AUTHORITY\\SYSTEM).\nYou may start and stop the program (allowed: "
       "everyone).\n"},
      {"unknown",
       R"({"known":false,"unknown_reason":"the client's socket is no longer held by any process","may_control":false,"policy":"root and members of the group zelvora"})",
       "The service could not tell who you are: the client's socket is no longer held by any process.\nYou may not "
       "start or stop the program (allowed: root and members of the group zelvora).\n"},
      {"no policy", R"({"known":true,"uid":0,"may_control":true})", std::nullopt},
      {"known but nameless", R"({"known":true,"may_control":true,"policy":"everyone"})", std::nullopt},
      {"not an object", R"([1,2])", std::nullopt},
      {"not JSON", "caller", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    EXPECT_EQ(describe_status_caller(c.caller, problem), c.expected);
    // `problem` is filled exactly when no description comes back, so a caller can rely on either
    // one to tell failure.
    EXPECT_EQ(problem.empty(), c.expected.has_value()) << problem;
  }
}

}  // namespace
}  // namespace zelvora::ctl
