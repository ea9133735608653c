#pragma once
// The routes of the control API: which of ping, start, stop, logs and status takes a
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
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>
#include <string_view>
#include <utility>
#include <variant>

#include "control/reply_body.hpp"
#include "control/request_head.hpp"
#include "control/status_reply.hpp"
#include "hub/hub.hpp"
#include "start_body/start_params.hpp"

namespace zelvora::control {

// A start body is held whole in memory; longer bodies are refused unread.
inline constexpr std::size_t MAX_START_BODY_BYTES = 1024 * 1024;

// The body of the 503 reply to a request that would pass what all
// connections together may hold while requests arrive (heads, start bodies).
inline constexpr std::string_view BUSY_TEXT = "Too many requests are being received at once; try again";

inline constexpr std::string_view TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";
inline constexpr std::string_view TEXT_PLAIN = "text/plain";

// The body of the 431 reply to a request head over its bound.
inline constexpr std::string_view HEADER_FIELDS_TOO_LARGE_TEXT = "Request header fields too large";

// One response: status, its one Content-Type and the body, and for a 405
// the methods the path takes. The HTTP layer adds the framing (content
// length, date).
struct Reply {
  Reply() = default;
  Reply(unsigned status_code, std::string_view type, std::string text)
      : status(status_code), content_type(type), body(std::move(text)) {}
  Reply(unsigned status_code, std::string_view type, std::shared_ptr<const std::string> shared_text)
      : status(status_code), content_type(type), body(std::move(shared_text)) {}

  unsigned status = 200;
  std::string_view content_type = TEXT_PLAIN_UTF8;  // one of the constants above
  ReplyBody body;
  std::optional<std::string_view> allow;  // 405 only: the Allow field ("" when the path takes no method)
  bool head_only = false;                 // a reply to HEAD: its head goes out, with the body's length, not the body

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
  enum class Kind { start, stop, logs, status };
  Kind kind = Kind::stop;
  StartParams params;  // start only

  // start and stop may block for long (hashing, waiting for a child), and
  // status waits for the child lock they hold meanwhile; logs at most
  // renders the log under its lock.
  bool may_block() const noexcept { return kind != Kind::logs; }
};

// A route's decision once the request is complete: the reply at once, or the
// hub call that makes it.
using Routing = std::variant<Reply, HubCall>;

// The start route has taken the request's head; its body decides the rest
// (route_start_body).
struct ReadStartBody {};

// The decision from a request's head alone.
using HeadRouting = std::variant<Reply, HubCall, ReadStartBody>;

class RouteTable {
 public:
  // `port` is the one the server listens on: every Host / :authority present
  // must be exactly 127.0.0.1:<port>, [::1]:<port> or localhost:<port>.
  // GET /status names `listening` as the addresses served (empty:
  // 127.0.0.1:<port>).
  RouteTable(Hub& hub, std::uint16_t port, std::vector<std::string> listening = {});
  // The same, with what GET /status says of the service (by default: this
  // build's version, the accepted digest, 127.0.0.1:<port>, and now as the
  // start).
  RouteTable(Hub& hub, std::uint16_t port, ServiceFacts facts);

  // Refuses web pages and foreign names, then chooses the route from the
  // head. ReadStartBody only for a start that passed its Content-Type check:
  // its body is then read (at most MAX_START_BODY_BYTES) and given to
  // route_start_body(); no other request has its body read. Never fails.
  HeadRouting route_head(const RequestHead& head) const;

  // Finishes a start whose head route_head() took: the body read error, the
  // decoding error, or the hub call. Never fails.
  Routing route_start_body(const RequestBody& body) const;

  // Makes the hub call and frames its text as the route's 200 reply. May
  // block. A start whose `cancelled` is requested launches nothing. A status
  // reply tells `caller_json` (a JSON object text, or "null") as who the
  // service takes the caller for.
  Reply run(const HubCall& call, const std::stop_token& cancelled = {}, std::string_view caller_json = "null") const;

  // route_head(), route_start_body() when the start takes `body`, then run():
  // one request in, one response out. Never fails.
  Reply handle_request(const RequestHead& head, const RequestBody& body) const;

  // Whether `authority` is one of the three accepted names with this port.
  bool is_accepted_authority(std::string_view authority) const noexcept;

 private:
  Hub& hub_;
  ServiceFacts facts_;
  std::string loopback_authority_;   // "127.0.0.1:<port>"
  std::string ipv6_authority_;       // "[::1]:<port>"
  std::string localhost_authority_;  // "localhost:<port>"
  std::string wrong_authority_text_;
};

// The first segment of a request target's path: the text after the leading
// "/" up to the next "/", "?" or the end. nullopt when the path does not
// start with "/" (an absolute-form target "http://host/x" gives "x").
std::optional<std::string_view> first_path_segment(std::string_view target) noexcept;

}  // namespace zelvora::control
