#pragma once
// Test clients for the control server: libcurl for whole requests over
// HTTP/1.1 or HTTP/2 (prior knowledge), and a raw TCP connection for what
// curl will not send (pipelined requests, hand-made framing).
// Thread safety: each object is used by one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::testing {

enum class Protocol { http1, http2 };

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order

  // The values of the header `name` (lower case), in order.
  std::vector<std::string> header_values(std::string_view name) const;
  // The one value of `name`; "" when absent.
  std::string header(std::string_view name) const;
  long http_version = 0;                      // 11 or 2
  std::vector<std::string> raw_header_names;  // as sent (HTTP/1.1 only)
};

struct Request {
  std::string method = "GET";
  std::string target = "/ping";
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes one curl would add
  std::optional<std::string> body;
};

// One request over a fresh connection to 127.0.0.1:`port`.
Response send_request(std::uint16_t port, Protocol protocol, const Request& request);
// The same to `host` as a URL writes it ("127.0.0.1", "[::1]", "localhost"),
// which is also the Host curl sends.
Response send_request(std::string_view host, std::uint16_t port, Protocol protocol, const Request& request);

// A blocking TCP connection to 127.0.0.1:`port`.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Reads one HTTP/1.1 response (head and content-length body). nullopt when
  // the server closed the connection first.
  std::optional<std::string> read_response();
  // Reads one response head only (a reply to HEAD has no body). nullopt
  // when the server closed the connection first.
  std::optional<std::string> read_head();
  // Ends this side's sending; the server can still answer.
  void shutdown_send();
  // Whether the server has sent anything not read yet (without waiting).
  bool has_unread_bytes();
  int fd() const { return fd_; }
  // True when the server has closed the connection (reads end of stream).
  bool closed_by_server();

 private:
  bool fill();  // one recv into pending_; false at the end or on failure

  int fd_ = -1;
  std::string pending_;
};

}  // namespace zelvora::testing
