// Route choice, the ranked rejection and the web-page refusals, driven
// through handle_request with the hub of this test.

#include "control/routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "hub/accepted_digest.hpp"
#include "support/temp_dir.hpp"

namespace zelvora::control {
namespace {

constexpr std::uint16_t PORT = 47890;
const std::string WRONG_METHOD = "HTTP method not allowed";
const std::string WRONG_TYPE = "The request's content-type is not supported";
const std::string WEB_PAGE = "Requests from web pages are not accepted";
const std::string WRONG_HOST = "Requests must be addressed to 127.0.0.1:47890, [::1]:47890 or localhost:47890";

struct Case {
  std::string name;  // the row's test name
  std::string method;
  std::string target;
  std::optional<std::string> content_type;
  RequestBody body;
  unsigned status;
  std::string content_type_out;
  std::string reply_body;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.method << ' ' << c.target; }
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

Hub& test_hub() {
  static Hub* hub = new Hub();  // never destroyed, like the service's own
  return *hub;
}

class RouteChoice : public ::testing::TestWithParam<Case> {};

TEST_P(RouteChoice, AnswersAsTheTableSays) {
  const Case& c = GetParam();
  RouteTable routes(test_hub(), PORT);
  RequestHead head;
  head.method = c.method;
  head.target = c.target;
  if (c.content_type) head.content_type = *c.content_type;
  const Reply reply = routes.handle_request(head, c.body);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.content_type, c.content_type_out);
  EXPECT_EQ(reply.body.view(), c.reply_body);
}

const std::string DIGEST(accepted_digest);
const std::string PLAIN_UTF8(TEXT_PLAIN_UTF8);
const std::string PLAIN(TEXT_PLAIN);
const RequestBody NO_BODY = std::string();

INSTANTIATE_TEST_SUITE_P(
    Routes, RouteChoice,
    ::testing::Values(
        // ping: the first segment decides; the rest of the target is ignored.
        Case{"Ping", "GET", "/ping", {}, NO_BODY, 200, PLAIN_UTF8, DIGEST},
        Case{"PingSlash", "GET", "/ping/", {}, NO_BODY, 200, PLAIN_UTF8, DIGEST},
        Case{"PingDeeper", "GET", "/ping/x/y", {}, NO_BODY, 200, PLAIN_UTF8, DIGEST},
        Case{"PingQuery", "GET", "/ping?x=1", {}, NO_BODY, 200, PLAIN_UTF8, DIGEST},
        Case{"PingAbsoluteForm", "GET", "http://127.0.0.1:47890/ping", {}, NO_BODY, 200, PLAIN_UTF8, DIGEST},
        // Compared byte for byte: no case folding, no percent-decoding.
        Case{"UpperCaseSegment", "GET", "/Ping", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"PercentEncodedSegment", "GET", "/p%69ng", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"EmptyFirstSegment", "GET", "//ping", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"NoLeadingSlash", "GET", "ping", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        // Whatever fails, an unknown or mismatched request is 405, never 404.
        Case{"PostPing", "POST", "/ping", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"HeadPing", "HEAD", "/ping", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"LowerCaseMethod", "get", "/ping", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"GetStart", "GET", "/start", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"GetStop", "GET", "/stop", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"PostLogs", "POST", "/logs", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"GetRoot", "GET", "/", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"PutStop", "PUT", "/stop", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"GetOther", "GET", "/other", {}, NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"PostOtherAsText", "POST", "/other", std::string("text/plain"), NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        Case{"PutStartAsText", "PUT", "/start", std::string("text/plain"), NO_BODY, 405, PLAIN_UTF8, WRONG_METHOD},
        // logs: plain text without a charset.
        Case{"Logs", "GET", "/logs", {}, NO_BODY, 200, PLAIN, ""},
        Case{"LogsDeeper", "GET", "/logs/x", {}, NO_BODY, 200, PLAIN, ""},
        // stop with nothing held; a body is ignored.
        Case{"Stop", "POST", "/stop", {}, NO_BODY, 200, PLAIN_UTF8, ""},
        Case{"StopIgnoresBody", "POST", "/stop", std::string("text/plain"), RequestBody{std::string("ignored")}, 200,
             PLAIN_UTF8, ""},
        // start's own checks outrank the other routes' method failures,
        // and run in order: content type, body read, decoding.
        Case{"StartAsText", "POST", "/start", std::string("text/plain"), NO_BODY, 415, PLAIN_UTF8, WRONG_TYPE},
        Case{"StartAnyType", "POST", "/start", std::string("*/*"), NO_BODY, 415, PLAIN_UTF8, WRONG_TYPE},
        Case{"TypeCheckedBeforeBody", "POST", "/start", std::string("text/plain"), RequestBody{BodyReadFailure{"x"}},
             415, PLAIN_UTF8, WRONG_TYPE},
        Case{"BodyReadError",
             "POST",
             "/start",
             {},
             RequestBody{BodyReadFailure{"connection reset"}},
             400,
             PLAIN_UTF8,
             "Request body read error: connection reset"},
        Case{"InvalidBody",
             "POST",
             "/start",
             {},
             RequestBody{std::string("{}")},
             400,
             PLAIN_UTF8,
             "Request body deserialize error: missing field `path` at line 1 column 2"},
        Case{"StartDeeperAsJson", "POST", "/start/extra", std::string("application/json"),
             RequestBody{std::string("{}")}, 400, PLAIN_UTF8,
             "Request body deserialize error: missing field `path` at line 1 column 2"}),
    case_name);

struct Refusal {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> expected_body;  // nullopt: not refused
};

std::ostream& operator<<(std::ostream& out, const Refusal& r) {
  out << r.method << ' ' << r.target;
  for (const auto& [name, value] : r.headers) out << " [" << name << ": " << value << ']';
  return out;
}

class WebPageRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(WebPageRefusal, IsDecidedBeforeAnyRoute) {
  const Refusal& r = GetParam();
  RouteTable routes(test_hub(), PORT);
  // The HTTP layers fill RequestHead the same way from their headers.
  std::vector<std::string> hosts;
  RequestHead head;
  head.method = r.method;
  head.target = r.target;
  for (const auto& [name, value] : r.headers) {
    if (name == "Host") hosts.push_back(value);
    if (is_web_page_header(name)) head.from_web_page = true;
  }
  head.authorities = hosts;
  const HeadRouting decided = routes.route_head(head);
  const Reply reply = routes.handle_request(head, RequestBody{std::string("{}")});
  if (r.expected_body) {
    EXPECT_TRUE(std::holds_alternative<Reply>(decided)) << "a refused start must not have its body read";
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.content_type, TEXT_PLAIN_UTF8);
    EXPECT_EQ(reply.body.view(), *r.expected_body);
  } else {
    EXPECT_NE(reply.status, 403u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, WebPageRefusal,
    ::testing::Values(
        Refusal{"GET", "/ping", {{"Origin", "http://example.com"}}, WEB_PAGE},
        Refusal{"GET", "/ping", {{"origin", "null"}}, WEB_PAGE},
        Refusal{"POST", "/start", {{"Sec-Fetch-Site", "cross-site"}}, WEB_PAGE},
        Refusal{"GET", "/logs", {{"sec-fetch-mode", "no-cors"}}, WEB_PAGE},
        Refusal{"GET", "/status", {{"sec-fetch-mode", "no-cors"}}, WEB_PAGE},
        Refusal{"GET", "/status", {{"Host", "127.0.0.1"}}, WRONG_HOST},
        Refusal{"GET", "/unknown", {{"SEC-FETCH-DEST", "empty"}}, WEB_PAGE},
        Refusal{"GET", "/ping", {{"Host", "evil.example:47890"}}, WRONG_HOST},
        Refusal{"GET", "/logs", {{"Host", "127.0.0.1"}}, WRONG_HOST},
        Refusal{"GET", "/logs", {{"Host", "LOCALHOST:47890"}}, WRONG_HOST},
        Refusal{"GET", "/logs", {{"Host", "127.1:47890"}}, WRONG_HOST},
        Refusal{"GET", "/logs", {{"Host", "127.0.0.1:47891"}}, WRONG_HOST},
        // ::1 only in brackets, with the port, in its one short form.
        Refusal{"GET", "/logs", {{"Host", "::1:47890"}}, WRONG_HOST},
        Refusal{"GET", "/logs", {{"Host", "[::1]"}}, WRONG_HOST},
        Refusal{"GET", "/logs", {{"Host", "[::1]:47891"}}, WRONG_HOST},
        Refusal{"GET", "/logs", {{"Host", "[0:0:0:0:0:0:0:1]:47890"}}, WRONG_HOST},
        Refusal{"GET", "/logs", {{"Host", "[::ffff:127.0.0.1]:47890"}}, WRONG_HOST},
        Refusal{"GET", "/logs", {{"Host", "[::1%lo]:47890"}}, WRONG_HOST},
        Refusal{"POST", "/start", {{"Host", "evil.example"}}, WRONG_HOST},
        // Every Host must be accepted, in any order.
        Refusal{"GET", "/ping", {{"Host", "127.0.0.1:47890"}, {"Host", "evil.example:47890"}}, WRONG_HOST},
        Refusal{"GET", "/ping", {{"Host", "evil.example:47890"}, {"Host", "localhost:47890"}}, WRONG_HOST},
        Refusal{"GET", "/ping", {{"Host", "127.0.0.1:47890"}, {"Host", "localhost:47890"}}, std::nullopt},
        Refusal{"GET", "/ping", {{"Host", "[::1]:47890"}, {"Host", "evil.example:47890"}}, WRONG_HOST},
        // Web-page headers are checked before the address.
        Refusal{"GET", "/ping", {{"Host", "evil.example"}, {"Origin", "x"}}, WEB_PAGE},
        // Native clients: the three names, or no Host at all.
        Refusal{"GET", "/ping", {{"Host", "127.0.0.1:47890"}}, std::nullopt},
        Refusal{"GET", "/ping", {{"Host", "[::1]:47890"}}, std::nullopt},
        Refusal{"POST", "/stop", {{"Host", "[::1]:47890"}}, std::nullopt},
        Refusal{"GET", "/ping", {{"Host", "localhost:47890"}}, std::nullopt}, Refusal{"GET", "/ping", {}, std::nullopt},
        Refusal{"GET", "/ping", {{"Sec-Fetchx", "1"}, {"Originator", "x"}}, std::nullopt}));

TEST(WrongHostText, NamesThePortTheServerListensOn) {
  RouteTable routes(test_hub(), 12345);
  std::vector<std::string> host{"127.0.0.1:47890"};
  RequestHead head;
  head.method = "GET";
  head.target = "/ping";
  head.authorities = host;
  const Reply reply = routes.handle_request(head, NO_BODY);
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.body.view(), "Requests must be addressed to 127.0.0.1:12345, [::1]:12345 or localhost:12345");
  for (const char* accepted : {"localhost:12345", "[::1]:12345"}) {
    host.front() = accepted;
    EXPECT_EQ(routes.handle_request(head, NO_BODY).status, 200u) << accepted;
  }
}

TEST(RouteHead, ReadsTheBodyOnlyOfAStartThatPassedItsChecks) {
  RouteTable routes(test_hub(), PORT);
  struct Row {
    std::string method, target;
    std::optional<std::string> content_type;
    bool wanted;
  };
  const Row rows[] = {
      {"POST", "/start", {}, true},
      {"POST", "/start/x?y", std::string("application/json; charset=utf-8"), true},
      {"POST", "/start", std::string("text/plain"), false},
      {"GET", "/start", {}, false},
      {"POST", "/stop", {}, false},
      {"POST", "/Start", {}, false},
      {"GET", "/ping", {}, false},
  };
  for (const Row& row : rows) {
    RequestHead head;
    head.method = row.method;
    head.target = row.target;
    if (row.content_type) head.content_type = *row.content_type;
    EXPECT_EQ(std::holds_alternative<ReadStartBody>(routes.route_head(head)), row.wanted)
        << row.method << ' ' << row.target;
  }
}

TEST(WrongMethod, AllowsTheMethodOfTheRouteThePathNames) {
  RouteTable routes(test_hub(), PORT);
  struct Row {
    std::string method, target;
    std::optional<std::string_view> allow;
  };
  const Row rows[] = {
      {"HEAD", "/ping", "GET"},   {"POST", "/ping/x", "GET"}, {"GET", "/start", "POST"},
      {"PUT", "/stop", "POST"},   {"POST", "/logs", "GET"},   {"GET", "/other", ""},
      {"GET", "//ping", ""},      {"GET", "*", ""},           {"GET", "/ping", std::nullopt},  // served: no Allow
      {"HEAD", "/status", "GET"}, {"POST", "/status", "GET"}, {"GET", "/status/x", std::nullopt},
  };
  for (const Row& row : rows) {
    RequestHead head;
    head.method = row.method;
    head.target = row.target;
    const Reply reply = routes.handle_request(head, NO_BODY);
    EXPECT_EQ(reply.allow, row.allow) << row.method << ' ' << row.target;
  }
}

TEST(StatusRoute, AnswersWithTheServiceAndItsHubAsJson) {
  Hub hub;  // of its own: nothing held, nothing ended
  ServiceFacts facts{"1.2.3", DIGEST, {"127.0.0.1:47890", "[::1]:47890"}, 1797552000};
  RouteTable routes(hub, PORT, facts);
  for (const std::string target : {"/status", "/status?x=1", "http://localhost:47890/status"}) {
    RequestHead head;
    head.method = "GET";
    head.target = target;
    const Reply reply = routes.handle_request(head, NO_BODY);
    EXPECT_EQ(reply.status, 200U) << target;
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body.view(), "{\"version\":\"1.2.3\",\"digest\":\"" + DIGEST +
                                     "\",\"listening\":[\"127.0.0.1:47890\",\"[::1]:47890\"],"
                                     "\"started_at\":\"2026-12-18T00:00:00Z\",\"child\":null,\"last_exit\":null,"
                                     "\"caller\":null}\n");
  }
}

TEST(StatusRoute, SaysTheVersionOfTheBuildByDefault) {
  RouteTable routes(test_hub(), PORT);
  RequestHead head;
  head.method = "GET";
  head.target = "/status";
  const Reply reply = routes.handle_request(head, NO_BODY);
  EXPECT_TRUE(std::string(reply.body.view())
                  .starts_with("{\"version\":\"" ZELVORA_SERVICE_VERSION "\",\"digest\":\"" + DIGEST +
                               "\",\"listening\":[\"127.0.0.1:47890\"]"))
      << reply.body.view();
}

TEST(StatusRoute, WritesTimesAsUtcToTheSecond) {
  const std::pair<std::int64_t, std::string> rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1797551999, "2026-12-17T23:59:59Z"},
      {4102444800, "2100-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : rows) EXPECT_EQ(utc_timestamp(seconds), text) << seconds;
}

TEST(StartRoute, SendsTheHubsRefusalAsA200) {
  // A file whose digest is not the accepted one: "abc", in a folder of its
  // own (the service reads nothing that lies straight in /tmp).
  const test::TempDir dir;
  const std::filesystem::path file = dir.path() / "abc";
  std::ofstream(file, std::ios::binary) << "abc";
  RouteTable routes(test_hub(), PORT);
  RequestHead head;
  head.method = "POST";
  head.target = "/start";
  std::string body = R"({"path":"","arg":""})";
  body.insert(9, file.generic_string());
  const Reply reply = routes.handle_request(head, RequestBody{body});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, TEXT_PLAIN_UTF8);
  EXPECT_EQ(reply.body.view(),
            "The SHA256 hash of the program requesting execution is: "
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad. The helper program only allows "
            "execution of applications with the SHA256 hash: " +
                DIGEST + ".");
}

TEST(FirstPathSegment, IsTheTextUpToTheNextSlash) {
  EXPECT_EQ(first_path_segment("/ping"), "ping");
  EXPECT_EQ(first_path_segment("/ping/x"), "ping");
  EXPECT_EQ(first_path_segment("/?ping"), "");
  EXPECT_EQ(first_path_segment("/"), "");
  EXPECT_EQ(first_path_segment("//ping"), "");
  EXPECT_EQ(first_path_segment("http://h/logs/x"), "logs");
  EXPECT_EQ(first_path_segment("http://h"), "");
  EXPECT_EQ(first_path_segment("*"), std::nullopt);
  EXPECT_EQ(first_path_segment(""), std::nullopt);
}

}  // namespace
}  // namespace zelvora::control
