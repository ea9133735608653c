// The control server end to end, on a free port of 127.0.0.1: the same
// replies over HTTP/1.1 and HTTP/2, HTTP/1.1 framing (pipelining, chunked
// bodies, 100 Continue, unread bodies, the body bound), several HTTP/2
// streams on one connection, the server's HTTP/2 settings, and silent
// connections.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "http_client.hpp"
#include "raw_http2.hpp"
#include "hub/accepted_digest.hpp"
#include "test_server.hpp"

namespace zelvora::testing {
namespace {

const std::string DIGEST(accepted_digest);
const std::string WRONG_METHOD = "HTTP method not allowed";
const std::string TOO_LONG = "Request body read error: the body is longer than the limit of 1048576 bytes";

class ServerTest : public SharedServerTest {
 protected:
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(port()); }
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// -- the same replies over both protocols --

struct Exchange {
  std::string name;
  Request request;
  long status;
  std::string content_type;
  std::string body;  // "<port>" is replaced by the server's port
};

void PrintTo(const Exchange& exchange, std::ostream* out) { *out << exchange.name; }

class BothProtocols : public ServerTest, public ::testing::WithParamInterface<std::tuple<Protocol, Exchange>> {};

TEST_P(BothProtocols, GiveTheSameReply) {
  const auto& [protocol, exchange] = GetParam();
  Request request = exchange.request;
  for (auto& header : request.headers) {
    if (header == "Host: <self>") header = host();
    if (header == "Host: <self-localhost>") header = "Host: localhost:" + std::to_string(port());
  }
  const Response response = send_request(port(), protocol, request);
  EXPECT_EQ(response.http_version, protocol == Protocol::http2 ? 2 : 11);
  EXPECT_EQ(response.status, exchange.status);
  std::string expected_body = exchange.body;
  for (auto at = expected_body.find("<port>"); at != std::string::npos; at = expected_body.find("<port>")) {
    expected_body.replace(at, 6, std::to_string(port()));
  }
  EXPECT_EQ(response.body, expected_body);
  EXPECT_EQ(response.header_values("content-type"), std::vector<std::string>{exchange.content_type});
  EXPECT_EQ(response.header_values("content-length"), std::vector<std::string>{std::to_string(expected_body.size())});
  EXPECT_EQ(response.header_values("date").size(), 1u);
  for (const auto& name : response.raw_header_names) {
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << "header name " << name << " is not lower case";
  }
}

const std::string PLAIN_UTF8 = "text/plain; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Replies, BothProtocols,
    ::testing::Combine(
        ::testing::Values(Protocol::http1, Protocol::http2),
        ::testing::Values(
            Exchange{"Ping", {"GET", "/ping", {}, {}}, 200, PLAIN_UTF8, DIGEST},
            Exchange{"PingWithMore", {"GET", "/ping/anything?x=1", {}, {}}, 200, PLAIN_UTF8, DIGEST},
            Exchange{"PingToLocalhost", {"GET", "/ping", {"Host: <self-localhost>"}, {}}, 200, PLAIN_UTF8, DIGEST},
            Exchange{"UnknownPath", {"GET", "/other", {}, {}}, 405, PLAIN_UTF8, WRONG_METHOD},
            Exchange{"PostPing", {"POST", "/ping", {}, std::string()}, 405, PLAIN_UTF8, WRONG_METHOD},
            Exchange{"PutStop", {"PUT", "/stop", {}, {}}, 405, PLAIN_UTF8, WRONG_METHOD},
            Exchange{"Logs", {"GET", "/logs", {}, {}}, 200, "text/plain", ""},
            Exchange{"Stop", {"POST", "/stop", {}, std::string("ignored body")}, 200, PLAIN_UTF8, ""},
            Exchange{"StartAsText",
                     {"POST", "/start", {"Content-Type: text/plain"}, std::string("{}")},
                     415,
                     PLAIN_UTF8,
                     "The request's content-type is not supported"},
            Exchange{"StartEmptyObject",
                     {"POST", "/start", {"Content-Type:"}, std::string("{}")},
                     400,
                     PLAIN_UTF8,
                     "Request body deserialize error: missing field `path` at line 1 column 2"},
            Exchange{"FromAWebPage",
                     {"POST", "/start", {"Origin: http://example.com"}, std::string("{}")},
                     403,
                     PLAIN_UTF8,
                     "Requests from web pages are not accepted"},
            Exchange{"FetchMetadata",
                     {"GET", "/logs", {"Sec-Fetch-Mode: no-cors"}, {}},
                     403,
                     PLAIN_UTF8,
                     "Requests from web pages are not accepted"},
            Exchange{"OtherHost",
                     {"GET", "/logs", {"Host: rebound.example:47890"}, {}},
                     403,
                     PLAIN_UTF8,
                     "Requests must be addressed to 127.0.0.1:<port>, [::1]:<port> or localhost:<port>"})),
    [](const auto& test_info) {
      return std::string(std::get<0>(test_info.param) == Protocol::http2 ? "Http2_" : "Http1_") +
             std::get<1>(test_info.param).name;
    });

// -- the start body's bound: 1,048,576 bytes are read, one more is refused --

// The hub's refusal of a path that names no file.
const std::string NO_FILE_REFUSAL =
    "The SHA256 hash of the program requesting execution is: . The helper program "
    "only allows execution of applications with the SHA256 hash: " +
    DIGEST + ".";

struct BodyBound {
  std::string name;
  Protocol protocol;
  std::size_t size;  // the body's length in bytes
  bool chunked;      // HTTP/1.1: Transfer-Encoding: chunked instead of Content-Length
  long status;
  std::string reply;
};

void PrintTo(const BodyBound& row, std::ostream* out) { *out << row.name; }

class StartBodyBound : public ServerTest, public ::testing::WithParamInterface<BodyBound> {};

// A start for a file that does not exist, padded with spaces to `size` bytes.
std::string start_body_of_size(std::size_t size) {
  std::string body = R"({"path":"/nonexistent/program","arg":""})";
  body.resize(size, ' ');
  return body;
}

TEST_P(StartBodyBound, IsReadUpToTheBoundAndRefusedPastIt) {
  const BodyBound& row = GetParam();
  Request request{"POST", "/start", {"Content-Type: application/json"}, start_body_of_size(row.size)};
  if (row.chunked) request.headers.push_back("Transfer-Encoding: chunked");
  const Response response = send_request(port(), row.protocol, request);
  EXPECT_EQ(response.status, row.status);
  EXPECT_EQ(response.body, row.reply);
}

// Over 1 KiB, curl asks HTTP/1.1 servers for a 100 Continue first.
INSTANTIATE_TEST_SUITE_P(
    Sizes, StartBodyBound,
    ::testing::Values(BodyBound{"Http1_Small", Protocol::http1, 4000, false, 200, NO_FILE_REFUSAL},
                      BodyBound{"Http1_AtTheBound", Protocol::http1, 1'048'576, false, 200, NO_FILE_REFUSAL},
                      BodyBound{"Http1_OverTheBound", Protocol::http1, 1'048'577, false, 400, TOO_LONG},
                      BodyBound{"Http1_ChunkedAtTheBound", Protocol::http1, 1'048'576, true, 200, NO_FILE_REFUSAL},
                      BodyBound{"Http1_ChunkedOverTheBound", Protocol::http1, 1'048'577, true, 400, TOO_LONG},
                      BodyBound{"Http2_Small", Protocol::http2, 4000, false, 200, NO_FILE_REFUSAL},
                      BodyBound{"Http2_AtTheBound", Protocol::http2, 1'048'576, false, 200, NO_FILE_REFUSAL},
                      BodyBound{"Http2_OverTheBound", Protocol::http2, 1'048'577, false, 400, TOO_LONG}),
    [](const auto& test_info) { return test_info.param.name; });

// A started child holds only its standard streams: no listening socket, no
// connection. (The launch passes on nothing else, and the listener and the
// connections are close-on-exec besides; port_test checks those flags.)
TEST(ServerChild, StartedChildInheritsNoSocket) {
  const char* helper_child = std::getenv("ZELVORA_HELPER_CHILD");
  if (helper_child == nullptr) GTEST_SKIP() << "ZELVORA_HELPER_CHILD is not set";
  const std::string body = std::string(R"({"path":")") + helper_child + R"(","arg":"--list-fds"})";
  // A server and hub of its own: its log is not the other tests' business.
  Hub hub;
  TestServer server(hub);
  auto port = [&server] { return server.port(); };
  auto logs = [&] { return send_request(port(), Protocol::http1, {"GET", "/logs", {}, {}}).body; };
  // Started over both protocols, with another connection open meanwhile.
  RawConnection idle(port());
  std::size_t listings = count_of(logs(), "fds:");
  for (Protocol protocol : {Protocol::http2, Protocol::http1}) {
    const Response started =
        send_request(port(), protocol, {"POST", "/start", {"Content-Type: application/json"}, body});
    ASSERT_EQ(started.status, 200);
    ASSERT_EQ(started.body, "") << "the helper child was not launched";
    std::string listed = logs();
    for (int attempt = 0; attempt < 600 && count_of(listed, "fds:") == listings; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a hang guard, not a measurement
      listed = logs();
    }
    ++listings;
    EXPECT_EQ(count_of(listed, "fds:"), listings) << listed;
    EXPECT_EQ(listed.substr(listed.rfind("fds:")), "fds: 0 1 2\n");
  }
  EXPECT_EQ(send_request(port(), Protocol::http1, {"POST", "/stop", {}, {}}).status, 200);
}

// The log's reply is rendered once per change of the log and shared: every
// change shows in the next reply, over both protocols, also when the body
// spans several HTTP/2 DATA frames.
TEST(ServerLogs, TheReplyFollowsEveryChangeOfTheLog) {
  Hub hub;  // a log of its own
  TestServer server(hub);
  std::string expected;
  for (int change = 0; change < 3; ++change) {
    for (Protocol protocol : {Protocol::http1, Protocol::http2, Protocol::http1, Protocol::http2}) {
      EXPECT_EQ(send_request(server.port(), protocol, {"GET", "/logs", {}, {}}).body, expected)
          << "after " << change << " changes";
    }
    const std::string line = "change " + std::to_string(change) + std::string(20'000, '.');
    hub.append_log_line(line);
    expected += (expected.empty() ? "" : "\n") + line + "\n";
  }
}

// -- HTTP/1.1 framing --

std::string status_line(const std::optional<std::string>& response) {
  if (!response) return "<closed>";
  return response->substr(0, response->find("\r\n"));
}

std::string body_of(const std::optional<std::string>& response) {
  if (!response) return "<closed>";
  return response->substr(response->find("\r\n\r\n") + 4);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection connection(port());
  // Sent back to back, and without Host: a request without one is served.
  connection.send(
      "GET /ping HTTP/1.1\r\n\r\n"
      "GET /other HTTP/1.1\r\n\r\n"
      "POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
      "GET /logs HTTP/1.1\r\n\r\n");
  const auto first = connection.read_response();
  EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(first), DIGEST);
  const auto second = connection.read_response();
  EXPECT_EQ(status_line(second), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(body_of(second), WRONG_METHOD);
  EXPECT_EQ(status_line(connection.read_response()), "HTTP/1.1 200 OK");
  const auto fourth = connection.read_response();
  ASSERT_TRUE(fourth);
  EXPECT_NE(fourth->find("\r\ncontent-type: text/plain\r\n"), std::string::npos) << *fourth;
  // The connection stays open for more.
  connection.send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(connection.read_response()), DIGEST);
}

TEST_F(ServerTest, UnreadBodyIsNotTakenForTheNextRequest) {
  const std::string smuggled = "GET /other HTTP/1.1\r\n\r\n";
  RawConnection connection(port());
  connection.send("POST /stop HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled +
                  "POST /stop HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + "5\r\nGET /\r\n0\r\n\r\n" +
                  "GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(connection.read_response()), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(connection.read_response()), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(connection.read_response()), DIGEST);
}

TEST_F(ServerTest, ChunkedStartBodyIsReadWhole) {
  RawConnection connection(port());
  connection.send("POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n");
  const auto response = connection.read_response();
  EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body_of(response), "Request body deserialize error: missing field `path` at line 1 column 2");
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenStartReadsItsBody) {
  RawConnection connection(port());
  connection.send("POST /start HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(status_line(connection.read_response()), "HTTP/1.1 100 Continue");
  connection.send("{}");
  EXPECT_EQ(status_line(connection.read_response()), "HTTP/1.1 400 Bad Request");

  // A start refused on its Content-Type is answered without a 100 Continue;
  // the body that was never asked for may never come, so the connection ends.
  connection.send(
      "POST /start HTTP/1.1\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n");
  const auto refused = connection.read_response();
  EXPECT_EQ(status_line(refused), "HTTP/1.1 415 Unsupported Media Type");
  EXPECT_NE(refused->find("\r\nconnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(ServerTest, DeclaredLengthOverTheBoundIsRefusedUnread) {
  {
    RawConnection connection(port());
    connection.send("POST /start HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n");
    EXPECT_EQ(status_line(connection.read_response()), "HTTP/1.1 100 Continue");
  }
  RawConnection connection(port());
  connection.send("POST /start HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n");
  const auto response = connection.read_response();
  EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body_of(response), TOO_LONG);
  EXPECT_TRUE(connection.closed_by_server());
}

// A client that sends its whole over-long body before it reads must still
// get the refusal: closing on unread bytes would reset the connection and
// take the reply with it.
TEST_F(ServerTest, BodyOverTheBoundSentWholeStillGetsTheRefusal) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    RawConnection connection(port());
    const std::string body(4 * 1024 * 1024, ' ');
    bool sent_whole = true;
    try {
      connection.send("POST /start HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    } catch (const std::runtime_error&) {
      sent_whole = false;
    }
    EXPECT_TRUE(sent_whole) << "attempt " << attempt;
    const auto response = connection.read_response();
    EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request") << "attempt " << attempt;
    EXPECT_EQ(body_of(response), TOO_LONG);
    EXPECT_TRUE(connection.closed_by_server());
  }
}

TEST_F(ServerTest, UnparsableRequestsGetAnErrorAndTheConnectionEnds) {
  {
    RawConnection connection(port());
    connection.send("GARBAGE\r\n\r\n");
    EXPECT_EQ(status_line(connection.read_response()), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(connection.closed_by_server());
  }
}

// A request head of up to 417,792 bytes, request line and blank line
// included, is served; one byte more is refused and the connection ends,
// whether the bytes are in a field or in the target.
TEST_F(ServerTest, RequestHeadIsBoundAt417792Bytes) {
  struct Row {
    std::size_t size;
    bool in_target;  // the padding lengthens the target, not a field
    std::string status_line;
  };
  const Row rows[] = {
      {400'000, false, "HTTP/1.1 200 OK"},
      {417'792, false, "HTTP/1.1 200 OK"},
      {417'793, false, "HTTP/1.1 431 Request Header Fields Too Large"},
      {417'792, true, "HTTP/1.1 200 OK"},
      {417'793, true, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Row& row : rows) {
    const std::string start = row.in_target ? "GET /ping/" : "GET /ping HTTP/1.1\r\nX-Big: ";
    const std::string end = row.in_target ? " HTTP/1.1\r\n\r\n" : "\r\n\r\n";
    std::string head = start;
    head.append(row.size - start.size() - end.size(), 'x');
    head += end;
    ASSERT_EQ(head.size(), row.size);
    SCOPED_TRACE(std::to_string(row.size) + (row.in_target ? " bytes, long target" : " bytes, long field"));
    RawConnection connection(port());
    connection.send(head);
    const auto response = connection.read_response();
    EXPECT_EQ(status_line(response), row.status_line);
    if (row.status_line.ends_with("OK")) {
      EXPECT_EQ(body_of(response), DIGEST);
    } else {
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

TEST_F(ServerTest, Http10ConnectionClosesUnlessKeptAlive) {
  RawConnection kept(port());
  kept.send("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto first = kept.read_response();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\r\nconnection: keep-alive\r\n"), std::string::npos);
  kept.send("GET /ping HTTP/1.0\r\n\r\n");
  EXPECT_EQ(body_of(kept.read_response()), DIGEST);
  EXPECT_TRUE(kept.closed_by_server());
}

TEST_F(ServerTest, SilentConnectionsDoNotHoldUpOthers) {
  RawConnection silent(port());
  RawConnection half_a_head(port());
  half_a_head.send("GET /pi");
  RawConnection half_a_preface(port());
  half_a_preface.send("PRI * HTTP/2.0\r\n");
  for (Protocol protocol : {Protocol::http1, Protocol::http2}) {
    EXPECT_EQ(send_request(port(), protocol, {"GET", "/ping", {}, {}}).body, DIGEST);
  }
  // The half-sent request is still served once it is complete.
  half_a_head.send("ng HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(half_a_head.read_response()), DIGEST);
}

// -- several HTTP/2 streams on one connection (nghttp from nghttp2-client) --

std::string run_command(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) output.append(buffer.data(), got);
  return output;
}

TEST_F(ServerTest, Http2StreamsOnOneConnectionAreEachAnswered) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port());
  // -v shows every frame; all URIs share one connection, one stream each.
  const std::string output =
      run_command("nghttp -v " + base + "/ping " + base + "/logs " + base + "/other " + base + "/ping/again 2>&1");
  EXPECT_EQ(count_of(output, "Connected"), 1u) << output;
  EXPECT_EQ(count_of(output, ") :status: 200"), 3u) << output;
  EXPECT_EQ(count_of(output, ") :status: 405"), 1u) << output;
  EXPECT_EQ(count_of(output, "recv DATA frame"), 4u) << output;
  EXPECT_EQ(count_of(output, DIGEST), 2u) << output;
  EXPECT_EQ(count_of(output, "(niv=4)"), 1u) << "the server's settings\n" << output;
  EXPECT_NE(output.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]"), std::string::npos) << output;
  EXPECT_NE(output.find("[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]"), std::string::npos) << output;
  EXPECT_NE(output.find("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16777216]"), std::string::npos) << output;
}

// The server's own SETTINGS frame, the first frame it sends, read off the
// wire; then the connection window raised to 1,048,576 bytes.
TEST_F(ServerTest, Http2ServerAdvertisesItsSettings) {
  h2::Connection connection(port());
  const std::optional<h2::Frame> settings = connection.next_frame();
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->type, h2::SETTINGS);
  EXPECT_EQ(settings->flags & h2::ACK, 0);
  EXPECT_EQ(settings->stream_id, 0u);
  ASSERT_EQ(settings->payload.size() % 6, 0u) << "SETTINGS entries are 6 bytes each";
  std::map<unsigned, std::uint32_t> advertised;
  for (std::size_t at = 0; at < settings->payload.size(); at += 6) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(settings->payload[at + i]));
    };
    advertised[(byte(0) << 8) | byte(1)] = (byte(2) << 24) | (byte(3) << 16) | (byte(4) << 8) | byte(5);
  }
  const std::map<unsigned, std::uint32_t> expected = {
      {0x3, 100},         // SETTINGS_MAX_CONCURRENT_STREAMS
      {0x4, 1'048'576},   // SETTINGS_INITIAL_WINDOW_SIZE
      {0x5, 16'384},      // SETTINGS_MAX_FRAME_SIZE
      {0x6, 16'777'216},  // SETTINGS_MAX_HEADER_LIST_SIZE
  };
  EXPECT_EQ(advertised, expected);
  const std::optional<h2::Frame> window = connection.frame_of(h2::WINDOW_UPDATE, 0);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->payload, h2::big_endian(1'048'576 - 65'535));
}

}  // namespace
}  // namespace zelvora::testing
