// Reading GET /status replies, and what a start or a stop did, told from the
// statuses around it.

#include "ctl/child_outcome.hpp"

#include <gtest/gtest.h>

#include "ctl/service_status.hpp"

namespace zelvora::ctl {
namespace {

// A status reply as the service writes it, with the child and last_exit
// members given as JSON text.
std::string reply(const std::string& child, const std::string& last_exit) {
  // The child and last_exit texts go in without quotes, so the word null becomes a JSON null and
  // the text of running() or ended() becomes a nested object.
  return R"({"version":"0.1.0","digest":")" + std::string(64, 'a') +
         R"(","listening":["127.0.0.1:47890","[::1]:47890"],"started_at":"2026-12-17T23:59:01Z","child":)" + child +
         R"(,"last_exit":)" + last_exit + R"(,"caller":null})";
}

// The start time is fixed at 23:59:05, one second after the default end time in ended(), so an end
// record made with the default is older than the child shown beside it.
std::string running(int pid) {
  return R"({"pid":)" + std::to_string(pid) +
         R"(,"path":"/usr/libexec/zelvora-helper/zelvora-helper-child","arg_length":5,)"
         R"("started_at":"2026-12-17T23:59:05Z","log_captured":true})";
}

// exit_code and signal are JSON text rather than numbers, so a case can pass null for the one that
// does not apply. A case passes its own end time when the order matters: a replacement that ended
// at 23:59:09 ended after the 23:59:05 start that running() gives the program it replaced.
std::string ended(int pid, const std::string& exit_code, const std::string& signal, bool stopped,
                  const std::string& at = "2026-12-17T23:59:04Z") {
  return R"({"pid":)" + std::to_string(pid) + R"(,"exit_code":)" + exit_code + R"(,"signal":)" + signal +
         R"(,"stopped":)" + (stopped ? "true" : "false") + R"(,"ended_at":")" + at + R"("})";
}

// Statuses are built by parsing a reply, not by filling in the struct, so the outcome tests rest
// on parse_service_status as well. The check is an EXPECT because gtest's ASSERT macros cannot be
// used in a function that returns a value; the empty status then keeps the caller from
// dereferencing an empty optional.
ServiceStatus status(const std::string& child, const std::string& last_exit) {
  const std::optional<ServiceStatus> parsed = parse_service_status(reply(child, last_exit));
  EXPECT_TRUE(parsed) << reply(child, last_exit);
  return parsed.value_or(ServiceStatus{});
}

// The statuses around a start or a stop, and how zelvoractl tells the outcome.
struct OutcomeCase {
  std::string name;
  ServiceStatus before, after;
  std::string text;
  std::string json;
};

// A template because starts and stops are read into their own outcomes; overloads of describe and
// add_members do the telling. The JSON is compared as whole text, so the order of the members
// counts too.
template <typename Outcome>
void expect_told(const Outcome& outcome, const OutcomeCase& test) {
  EXPECT_EQ(describe(outcome), test.text) << test.name;
  JsonObject json;
  add_members(json, outcome);
  EXPECT_EQ(json.text(), test.json) << test.name;
}

TEST(ServiceStatus, ReadsTheMembersItUses) {
  const ServiceStatus full = status(running(4242), ended(4100, "null", "9", false));
  EXPECT_EQ(full.version, "0.1.0");
  EXPECT_EQ(full.digest, std::string(64, 'a'));
  EXPECT_EQ(full.listening, (std::vector<std::string>{"127.0.0.1:47890", "[::1]:47890"}));
  EXPECT_EQ(full.started_at, "2026-12-17T23:59:01Z");
  ASSERT_TRUE(full.child);
  EXPECT_EQ(full.child->pid, 4242);
  EXPECT_EQ(full.child->path, "/usr/libexec/zelvora-helper/zelvora-helper-child");
  EXPECT_EQ(full.child->started_at, "2026-12-17T23:59:05Z");
  ASSERT_TRUE(full.last_exit);
  EXPECT_EQ(full.last_exit->pid, 4100);
  // A null exit code must stay apart from 0, which would read as a normal end.
  EXPECT_EQ(full.last_exit->exit_code, std::nullopt);
  EXPECT_EQ(full.last_exit->signal, 9);
  EXPECT_FALSE(full.last_exit->stopped);

  // A null member is a valid answer meaning there is none. Leaving the child member out is not, as
  // the bad replies below show.
  const ServiceStatus idle = status("null", "null");
  EXPECT_FALSE(idle.child);
  EXPECT_FALSE(idle.last_exit);

  // Each of these must be refused as a whole, not read in part: text that is not JSON, an array, a
  // version that is absent or a number, a child that is absent, a number or without its pid, and a
  // good reply that has lost its opening brace.
  for (const std::string& bad :
       {std::string(""), std::string("Method Not Allowed"), std::string("[]"),
        std::string(R"({"child":null,"last_exit":null})"),
        std::string(R"({"version":1,"child":null,"last_exit":null})"),
        std::string(R"({"version":"0.1.0","last_exit":null})"),
        std::string(R"({"version":"0.1.0","child":{"path":"/x"},"last_exit":null})"),
        std::string(R"({"version":"0.1.0","child":7,"last_exit":null})"), reply(running(1), "null").substr(1)}) {
    EXPECT_EQ(parse_service_status(bad).has_value(), false) << bad;
  }
}

TEST(ServiceStatus, HowAChildEnded) {
  // The stopped flag wins over the numbers: signal 15 and exit code 1 both read as "stopped" once
  // it is set, while signal 9 without it is "killed by signal 9".
  const struct {
    std::string last_exit;
    std::string text;
  } cases[] = {
      {ended(1, "0", "null", false), "exit code 0"},
      {ended(1, "3", "null", false), "exit code 3"},
      {ended(1, "null", "9", false), "killed by signal 9"},
      {ended(1, "null", "15", true), "stopped"},
      {ended(1, "1", "null", true), "stopped"},
  };
  for (const auto& test : cases) EXPECT_EQ(describe_end(*status("null", test.last_exit).last_exit), test.text);
}

TEST(ChildOutcome, Start) {
  const std::string none = "null";
  // The new PID comes from the child in the status after or, if that is gone, from an end record
  // the status before did not have. PID 4100 counts as replaced when its end record says stopped;
  // with exit code 0 and no stop, it had ended by itself. When 4242 ends at once, its record takes
  // the only last_exit, so the replacement shows only in 4100 having run before. An unchanged
  // record of 4100 names nothing new, hence the null pid.
  const OutcomeCase cases[] = {
      {"a first program", status(none, none), status(running(4242), none), "started PID 4242",
       R"({"outcome":"started","pid":4242,"running":true})"},
      {"a program after one that ended", status(none, ended(4100, "0", "null", false)),
       status(running(4242), ended(4100, "0", "null", false)), "started PID 4242",
       R"({"outcome":"started","pid":4242,"running":true})"},
      {"a program that replaced another", status(running(4100), none),
       status(running(4242), ended(4100, "null", "9", true)), "started PID 4242 (replaced PID 4100)",
       R"({"outcome":"replaced","pid":4242,"replaced_pid":4100,"running":true})"},
      {"a program that ended at once", status(none, none), status(none, ended(4242, "1", "null", false)),
       "started PID 4242; it has already ended: exit code 1", R"({"outcome":"started","pid":4242,"running":false})"},
      {"a replacement that ended at once", status(running(4100), none),
       status(none, ended(4242, "2", "null", false, "2026-12-17T23:59:09Z")),
       "started PID 4242 (replaced PID 4100); it has already ended: exit code 2",
       R"({"outcome":"replaced","pid":4242,"replaced_pid":4100,"running":false})"},
      {"the program before had ended on its own", status(running(4100), none),
       status(running(4242), ended(4100, "0", "null", false)), "started PID 4242",
       R"({"outcome":"started","pid":4242,"running":true})"},
      {"nothing the status after can tell", status(none, ended(4100, "0", "null", false)),
       status(none, ended(4100, "0", "null", false)), "started", R"({"outcome":"started","pid":null,"running":false})"},
  };
  for (const OutcomeCase& test : cases) expect_told(read_start_outcome(test.before, test.after), test);
}

TEST(ChildOutcome, Stop) {
  const std::string none = "null";
  // A child that is gone counts as stopped even with no end record. Only a record of that same PID
  // without the stopped flag turns the outcome into nothing_running; the text then still names PID
  // 4242, but the JSON pid is null.
  const OutcomeCase cases[] = {
      {"a running program", status(running(4242), none), status(none, ended(4242, "null", "9", true)),
       "stopped PID 4242", R"({"outcome":"stopped","pid":4242,"stopped":true})"},
      {"a service without an end record", status(running(4242), none), status(none, none), "stopped PID 4242",
       R"({"outcome":"stopped","pid":4242,"stopped":true})"},
      {"nothing running", status(none, none), status(none, none), "no program was running",
       R"({"outcome":"nothing_running","pid":null,"stopped":false})"},
      {"nothing running since the last one ended", status(none, ended(4100, "0", "null", false)),
       status(none, ended(4100, "0", "null", false)), "no program was running",
       R"({"outcome":"nothing_running","pid":null,"stopped":false})"},
      {"a program that ended just before the stop", status(running(4242), none),
       status(none, ended(4242, "0", "null", false)), "no program was running (PID 4242 had ended: exit code 0)",
       R"({"outcome":"nothing_running","pid":null,"stopped":false})"},
  };
  for (const OutcomeCase& test : cases) expect_told(read_stop_outcome(test.before, test.after), test);
}

}  // namespace
}  // namespace zelvora::ctl
