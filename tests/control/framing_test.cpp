// Message framing on the wire, where a client library would hide a fault:
// replies to HEAD carry a head and no body over both protocols (the next
// reply on the connection stays in step), 405 replies name the methods the
// path takes, transfer codings other than chunked alone are refused, and a
// chunked body's trailer fields play no part. A connection that a request
// ends closes in order (no reset) after the whole reply, whatever the client
// sent after that request.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "hub/accepted_digest.hpp"
#include "raw_http2.hpp"
#include "test_server.hpp"

namespace zelvora::testing {
namespace {

const std::string DIGEST(accepted_digest);

using FramingTest = SharedServerTest;

// The value of header `name` (lower case) in an HTTP/1.1 response head.
std::optional<std::string> header_of(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const auto at = head.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string status_line(const std::optional<std::string>& response) {
  return response ? response->substr(0, response->find("\r\n")) : "<closed>";
}

struct HeadCase {
  std::string target;
  std::string extra_header;  // "" or "Name: value\r\n"
  std::string status;        // the status code
  std::size_t content_length;
  std::optional<std::string> allow;
};

const std::vector<HeadCase> HEAD_CASES = {
    {"/ping", "", "405", 23, "GET"},
    {"/logs/x", "", "405", 23, "GET"},
    {"/start", "", "405", 23, "POST"},
    {"/other", "", "405", 23, ""},
    {"/ping", "Origin: http://example.com\r\n", "403", 40, std::nullopt},
};

TEST_F(FramingTest, Http1HeadRepliesCarryNoBodyAndTheConnectionStaysInStep) {
  RawConnection connection(port());
  for (const HeadCase& c : HEAD_CASES) {
    SCOPED_TRACE("HEAD " + c.target + " " + c.extra_header);
    connection.send("HEAD " + c.target + " HTTP/1.1\r\n" + c.extra_header + "\r\n");
    const std::optional<std::string> head = connection.read_head();
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 " + c.status + " ")) << *head;
    EXPECT_EQ(header_of(*head, "content-length"), std::to_string(c.content_length));
    EXPECT_EQ(header_of(*head, "allow"), c.allow);
    // The next reply begins right after the head.
    connection.send("GET /ping HTTP/1.1\r\n\r\n");
    const std::optional<std::string> next = connection.read_response();
    EXPECT_EQ(status_line(next), "HTTP/1.1 200 OK");
    EXPECT_TRUE(next && next->ends_with("\r\n\r\n" + DIGEST)) << next.value_or("<closed>");
  }
}

struct EndCase {
  std::string name;
  std::string sent;  // the client then shuts its side
};

TEST_F(FramingTest, Http1ConnectionsThatARequestEndsCloseInOrderAfterTheReply) {
  const std::string ask_end = "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n";
  const std::vector<EndCase> cases = {
      {"asked for the end", ask_end},
      {"HTTP/1.0 without keep-alive", "GET /ping HTTP/1.0\r\n\r\n"},
      {"a request pipelined after the end", ask_end + "GET /ping HTTP/1.1\r\n\r\n"},
      // More than the server reads with the request: still in the system's
      // buffer when the reply is out.
      {"a long tail after the end", ask_end + "GET /ping HTTP/1.1\r\nX: " + std::string(200'000, 'x') + "\r\n\r\n"},
      {"a server that ends the connection (400)", "GET /ping HTTP/1.1\r\nBad header\r\n\r\n" + ask_end},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    connection.send(c.sent);
    connection.shutdown_send();
    const std::optional<std::string> reply = connection.read_response();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(header_of(*reply, "connection") == "close") << *reply;
    EXPECT_TRUE(connection.closed_by_server()) << "the connection was reset, or the server sent more";
  }
}

TEST_F(FramingTest, Http2HeadRepliesEndWithTheirHeaders) {
  h2::Connection connection(port());
  std::uint32_t stream = 1;
  for (const HeadCase& c : HEAD_CASES) {
    SCOPED_TRACE("HEAD " + c.target + " " + c.extra_header);
    const std::string authority = "127.0.0.1:" + std::to_string(port());
    h2::Fields fields = {{":method", "HEAD"}, {":scheme", "http"}, {":path", c.target}, {":authority", authority}};
    if (!c.extra_header.empty()) fields.emplace_back("origin", "http://example.com");
    const std::uint32_t head_stream = stream;
    const std::uint32_t get_stream = stream + 2;
    stream += 4;
    ASSERT_TRUE(connection.send(
        h2::request(head_stream, fields) +
        h2::request(get_stream,
                    {{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", authority}})));
    std::optional<h2::Fields> head_reply;
    std::string data_on_head_stream;
    std::string get_body;
    for (;;) {
      const std::optional<h2::Frame> frame = connection.next_frame();
      ASSERT_TRUE(frame) << "the connection ended";
      ASSERT_NE(frame->type, h2::RST_STREAM) << "stream " << frame->stream_id << " reset";
      if (frame->type == h2::HEADERS) {
        h2::Fields decoded = connection.decode(*frame);
        if (frame->stream_id == head_stream) {
          EXPECT_NE(frame->flags & h2::END_STREAM, 0) << "the HEADERS of a reply to HEAD end its stream";
          head_reply = std::move(decoded);
        }
      } else if (frame->type == h2::DATA && frame->stream_id == head_stream) {
        data_on_head_stream += frame->payload;
      } else if (frame->type == h2::DATA && frame->stream_id == get_stream) {
        get_body += frame->payload;
        if ((frame->flags & h2::END_STREAM) != 0) break;
      }
    }
    ASSERT_TRUE(head_reply);
    EXPECT_EQ(h2::field(*head_reply, ":status"), c.status);
    EXPECT_EQ(h2::field(*head_reply, "content-length"), std::to_string(c.content_length));
    EXPECT_EQ(h2::field(*head_reply, "allow"), c.allow);
    EXPECT_EQ(data_on_head_stream, "");
    EXPECT_EQ(get_body, DIGEST);
  }
}

// Each request is followed on its connection by GET /ping: a refused coding
// ends the connection, so that request is never served; an accepted one
// reads the chunked body, and the ping that follows is served.
TEST_F(FramingTest, TransferCodingsOtherThanChunkedAloneAreRefused) {
  struct Row {
    std::string fields;  // the Transfer-Encoding field lines
    bool refused;
  };
  const Row rows[] = {
      {"Transfer-Encoding: gzip\r\n", true},
      {"Transfer-Encoding: chunked, gzip\r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", true},
      {"Transfer-Encoding: chunked, chunked\r\n", true},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: identity\r\n", true},
      {"Transfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: Chunked \r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fields);
    RawConnection connection(port());
    // A chunk that, unread, would look like a request of its own.
    connection.send("POST /stop HTTP/1.1\r\n" + row.fields + "\r\n17\r\nGET /other HTTP/1.1\r\n\r\n\r\n0\r\n\r\n" +
                    "GET /ping HTTP/1.1\r\n\r\n");
    const std::optional<std::string> first = connection.read_response();
    if (row.refused) {
      EXPECT_EQ(status_line(first), "HTTP/1.1 400 Bad Request");
      EXPECT_TRUE(first && first->ends_with("\r\n\r\nBad request: bad Transfer-Encoding")) << first.value_or("");
      EXPECT_EQ(header_of(first.value_or(""), "connection"), "close");
      EXPECT_TRUE(connection.closed_by_server());
    } else {
      EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
      const std::optional<std::string> second = connection.read_response();
      EXPECT_TRUE(second && second->ends_with("\r\n\r\n" + DIGEST)) << second.value_or("<closed>");
    }
  }
}

// Trailer fields are not head fields: a Host or Origin there neither
// refuses the request nor reaches what the routes were told. Many of them
// once grew the storage the head's Host pointed into.
TEST_F(FramingTest, ChunkedTrailerFieldsAreIgnored) {
  std::string trailer = "Host: evil.example\r\nOrigin: http://example.com\r\nContent-Type: text/plain\r\n";
  for (int i = 0; i < 64; ++i) trailer += "Host: evil" + std::to_string(i) + ".example\r\n";
  RawConnection connection(port());
  connection.send("POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + trailer + "\r\n" +
                  "GET /ping HTTP/1.1\r\n\r\n");
  const std::optional<std::string> started = connection.read_response();
  EXPECT_EQ(status_line(started), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(started &&
              started->ends_with("\r\n\r\nRequest body deserialize error: missing field `path` at line 1 column 2"))
      << started.value_or("<closed>");
  const std::optional<std::string> pinged = connection.read_response();
  EXPECT_TRUE(pinged && pinged->ends_with("\r\n\r\n" + DIGEST)) << pinged.value_or("<closed>");
}

}  // namespace
}  // namespace zelvora::testing
