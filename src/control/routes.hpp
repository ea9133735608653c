#pragma once
// The routes of the control API: which of ping, start, stop and logs takes a
// request, the ranked rejection when none does, and the framing of replies.
// Requests from web pages are refused before any route is tried.
//
// Thread safety: a RouteTable is immutable once built; every member may be
// called from any thread concurrently. Only run() (and handle_request, which
// calls it) touches the hub, and those calls may block (hashing a file,
// waiting for a child to end).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hub/hub.hpp"
#include "start_body/start_params.hpp"

namespace zelvora::control {

// A start body is held whole in memory; longer bodies are refused unread.
inline constexpr std::size_t MAX_START_BODY_BYTES = 1024 * 1024;

inline constexpr std::string_view TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";
inline constexpr std::string_view TEXT_PLAIN = "text/plain";

// What the HTTP layer tells the routes about a request. The views point into
// the HTTP layer's storage and must outlive the call they are passed to.
struct RequestHead {
  std::string_view method;                       // as sent, compared exactly ("GET", "POST")
  std::string_view target;                       // path and query as sent
  std::optional<std::string_view> authority;     // Host (HTTP/1.x) or :authority (HTTP/2), if present
  std::optional<std::string_view> content_type;  // the first Content-Type value, if present
  bool from_web_page = false;                    // an Origin or any Sec-Fetch-* header is present
};

// One response: status, its one Content-Type and the body. The HTTP layer
// adds the framing (content length, date).
struct Reply {
  unsigned status = 200;
  std::string_view content_type = TEXT_PLAIN_UTF8;  // one of the constants above
  std::string body;

  friend bool operator==(const Reply&, const Reply&) = default;
};

// The start body as the HTTP layer received it: the bytes, or a short,
// single-line description of why they could not be received.
struct BodyReadFailure {
  std::string description;
};
using RequestBody = std::variant<std::string, BodyReadFailure>;

// The work a route still has to do in the hub once it has taken a request.
struct HubCall {
  enum class Kind { start, stop, logs };
  Kind kind = Kind::stop;
  StartParams params;  // start only

  // start and stop may block for long (hashing, waiting for a child);
  // logs only copies the log under its lock.
  bool may_block() const noexcept { return kind != Kind::logs; }
};

// A route's decision: the reply at once, or the hub call that makes it.
using Routing = std::variant<Reply, HubCall>;

class RouteTable {
 public:
  // `port` is the one the server listens on: a present Host / :authority must
  // be exactly 127.0.0.1:<port> or localhost:<port>.
  RouteTable(Hub& hub, std::uint16_t port);

  // True when the request reaches the reading of the start body: the HTTP
  // layer then reads the body whole (at most MAX_START_BODY_BYTES) and passes
  // it to route() / handle_request(). For any other request no body is read.
  bool wants_body(const RequestHead& head) const;

  // Chooses the route and does everything short of the hub call. `body` is
  // looked at only when wants_body(head) is true. Never fails.
  Routing route(const RequestHead& head, const RequestBody& body) const;

  // Makes the hub call and frames its text as the route's 200 reply. May block.
  Reply run(const HubCall& call) const;

  // route() then run(): one request in, one response out. Never fails.
  Reply handle_request(const RequestHead& head, const RequestBody& body) const;

  // Whether `authority` is one of the two accepted names with this port.
  bool is_accepted_authority(std::string_view authority) const noexcept;

  // The body of the 403 reply to a request addressed to another name.
  const std::string& wrong_authority_text() const noexcept { return wrong_authority_text_; }

 private:
  Hub& hub_;
  std::string loopback_authority_;   // "127.0.0.1:<port>"
  std::string localhost_authority_;  // "localhost:<port>"
  std::string wrong_authority_text_;
};

// The first segment of a request target's path: the text after the leading
// "/" up to the next "/", "?" or the end. nullopt when the path does not
// start with "/" (an absolute-form target "http://host/x" gives "x").
std::optional<std::string_view> first_path_segment(std::string_view target) noexcept;

// Whether a header with this name marks a request sent by a web page:
// Origin or Sec-Fetch-*, in any letter case.
bool is_web_page_header(std::string_view name) noexcept;

}  // namespace zelvora::control
