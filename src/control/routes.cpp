// The route table, the ranked rejection and the web-page refusals.
// Thread safety: see routes.hpp; nothing here is mutable after construction.

#include "control/routes.hpp"

#include <chrono>

#include "hub/accepted_digest.hpp"
#include "platform/process.hpp"

namespace zelvora::control {
namespace {

enum class RouteName { ping, start, stop, logs, status };

struct Route {
  RouteName name;
  std::string_view segment;
  std::string_view method;
};

// Tried in this order; the first route whose checks all pass takes the request.
constexpr std::array<Route, 5> ROUTES{{
    {RouteName::ping, "ping", "GET"},
    {RouteName::start, "start", "POST"},
    {RouteName::stop, "stop", "POST"},
    {RouteName::logs, "logs", "GET"},
    {RouteName::status, "status", "GET"},
}};

ServiceFacts default_facts(std::uint16_t port, std::vector<std::string> listening) {
  ServiceFacts facts;
  facts.version = ZELVORA_SERVICE_VERSION;
  facts.digest = std::string(accepted_digest);
  facts.listening =
      listening.empty() ? std::vector<std::string>{"127.0.0.1:" + std::to_string(port)} : std::move(listening);
  facts.started_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return facts;
}

constexpr std::string_view WEB_PAGE_TEXT = "Requests from web pages are not accepted";
constexpr std::string_view WRONG_METHOD_TEXT = "HTTP method not allowed";
constexpr std::string_view UNSUPPORTED_CONTENT_TYPE_TEXT = "The request's content-type is not supported";
constexpr std::string_view UNREADABLE_BODY_PREFIX = "Request body read error: ";
constexpr std::string_view INVALID_BODY_PREFIX = "Request body deserialize error: ";

// Why one route did not take a request.
enum class RouteRejection { WrongPath, WrongMethod, UnsupportedContentType, UnreadableBody, InvalidBody };

struct Rejection {
  RouteRejection kind = RouteRejection::WrongPath;
  std::string detail;  // UnreadableBody / InvalidBody: the text after the prefix
};

// Feeds rank_of() only; reply_for() writes its status numbers out again, so a changed status has
// to be changed in both.
unsigned status_of(RouteRejection kind) {
  switch (kind) {
    case RouteRejection::WrongPath:  // never the answer: some route always fails on its method
    case RouteRejection::WrongMethod: return 405;
    case RouteRejection::UnsupportedContentType: return 415;
    case RouteRejection::UnreadableBody:
    case RouteRejection::InvalidBody: return 400;
  }
  return 405;
}

// WrongPath lowest, WrongMethod above it, every other kind above both,
// ranked among themselves by status.
unsigned rank_of(RouteRejection kind) {
  switch (kind) {
    case RouteRejection::WrongPath: return 0;
    case RouteRejection::WrongMethod: return 1;
    // The offset keeps these above 0 and 1: an unsupported content type ranks 2 + 415 = 417, a
    // body failure 2 + 400 = 402.
    default: return 2 + status_of(kind);
  }
}

Reply reply_for(const Rejection& rejection) {
  switch (rejection.kind) {
    case RouteRejection::UnsupportedContentType:
      return Reply{415, TEXT_PLAIN_UTF8, std::string(UNSUPPORTED_CONTENT_TYPE_TEXT)};
    case RouteRejection::UnreadableBody:
      return Reply{400, TEXT_PLAIN_UTF8, std::string(UNREADABLE_BODY_PREFIX) + rejection.detail};
    case RouteRejection::InvalidBody:
      return Reply{400, TEXT_PLAIN_UTF8, std::string(INVALID_BODY_PREFIX) + rejection.detail};
    case RouteRejection::WrongPath:
    case RouteRejection::WrongMethod: break;
  }
  return Reply{405, TEXT_PLAIN_UTF8, std::string(WRONG_METHOD_TEXT)};
}

// What a 405 reply lists in its Allow field: the method of the route that
// the path names, or nothing when it names none.
std::string_view allowed_methods(std::optional<std::string_view> segment) {
  for (const Route& route : ROUTES) {
    if (segment == route.segment) return route.method;
  }
  return {};
}

// The outcome of one route's checks: taken (with the routing) or rejected.
using RouteOutcome = std::variant<HeadRouting, Rejection>;

}  // namespace

std::optional<std::string_view> first_path_segment(std::string_view target) noexcept {
  // The query goes first, so a "://" or "/" inside it cannot be taken for part of the path.
  // Without a "?", find() gives npos and substr() keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  // An absolute-form target carries the path after its authority.
  if (const auto scheme_end = path.find("://"); scheme_end != std::string_view::npos && !path.starts_with('/')) {
    const auto path_start = path.find('/', scheme_end + 3);
    path = path_start == std::string_view::npos ? std::string_view("/") : path.substr(path_start);
  }
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  // Anything after the segment is dropped, so "/stop/now" is routed like "/stop", while "//stop"
  // gives an empty segment.
  return path.substr(0, path.find('/'));
}

RouteTable::RouteTable(Hub& hub, std::uint16_t port, std::vector<std::string> listening)
    : RouteTable(hub, port, default_facts(port, std::move(listening))) {}

// Members are initialised in declaration order, and the refusal text is joined from the three
// authority strings, so it has to stay declared after them.
RouteTable::RouteTable(Hub& hub, std::uint16_t port, ServiceFacts facts)
    : hub_(hub),
      facts_(std::move(facts)),
      loopback_authority_("127.0.0.1:" + std::to_string(port)),
      ipv6_authority_("[::1]:" + std::to_string(port)),
      localhost_authority_("localhost:" + std::to_string(port)),
      wrong_authority_text_("Requests must be addressed to " + loopback_authority_ + ", " + ipv6_authority_ + " or " +
                            localhost_authority_) {
  // first_path_segment() never returns text with a "/", so a row holding one could never match;
  // the process ends at construction instead of serving an unreachable route.
  for (const Route& route : ROUTES) {
    if (route.segment.find('/') != std::string_view::npos) {
      platform::end_process_on_internal_failure("route names are single path segments");
    }
  }
}

bool RouteTable::is_accepted_authority(std::string_view authority) const noexcept {
  return authority == loopback_authority_ || authority == ipv6_authority_ || authority == localhost_authority_;
}

HeadRouting RouteTable::route_head(const RequestHead& head) const {
  if (head.from_web_page) return Reply{403, TEXT_PLAIN_UTF8, std::string(WEB_PAGE_TEXT)};
  // One foreign name among several is enough to refuse; a head that lists no authority passes this
  // check.
  for (const std::string& authority : head.authorities) {
    if (!is_accepted_authority(authority)) return Reply{403, TEXT_PLAIN_UTF8, wrong_authority_text_};
  }

  const std::optional<std::string_view> segment = first_path_segment(head.target);
  auto try_route = [&](const Route& route) -> RouteOutcome {
    // The method is tested before the path, so a path no route has still fails some rows on
    // method: GET /nope is WrongMethod at start and stop, and the answer is 405, not 404.
    if (head.method != route.method) return Rejection{RouteRejection::WrongMethod, {}};
    if (segment != route.segment) return Rejection{RouteRejection::WrongPath, {}};
    switch (route.name) {
      case RouteName::ping: return HeadRouting{Reply{200, TEXT_PLAIN_UTF8, std::string(accepted_digest)}};
      case RouteName::stop: return HeadRouting{HubCall{HubCall::Kind::stop, {}}};
      case RouteName::logs: return HeadRouting{HubCall{HubCall::Kind::logs, {}}};
      case RouteName::status: return HeadRouting{HubCall{HubCall::Kind::status, {}}};
      case RouteName::start: break;
    }
    if (!check_start_content_type(head.content_type)) return Rejection{RouteRejection::UnsupportedContentType, {}};
    // From here on the start takes the request: a body that cannot be read
    // or decoded outranks every other route's rejection.
    return HeadRouting{ReadStartBody{}};
  };

  // Keeps the highest-ranked rejection so far. For POST /start with a refused content type the
  // ranks run 1, 417, 0, 1, 1, so the 415 from the second row survives the later ones.
  std::optional<Rejection> best;
  for (const Route& route : ROUTES) {
    RouteOutcome outcome = try_route(route);
    if (auto* routing = std::get_if<HeadRouting>(&outcome)) return std::move(*routing);
    auto& rejection = std::get<Rejection>(outcome);
    // Between equal ranks the later route wins, hence >=.
    if (!best || rank_of(rejection.kind) >= rank_of(best->kind)) best = std::move(rejection);
  }
  // A rejection is present here: the table is not empty, and each pass either returns or leaves
  // best filled.
  Reply reply = reply_for(*best);
  // GET /stop lists "POST"; an unknown path gets an empty view, which differs from an unset allow.
  // The view refers to string literals in ROUTES, so it outlives the request.
  if (reply.status == 405) reply.allow = allowed_methods(segment);
  return reply;
}

// Expects a body whose head route_head() answered with ReadStartBody; method, path and content
// type are not checked again here.
Routing RouteTable::route_start_body(const RequestBody& body) const {
  if (const auto* failure = std::get_if<BodyReadFailure>(&body)) {
    return reply_for(Rejection{RouteRejection::UnreadableBody, failure->description});
  }
  auto decoded = decode_start_params(std::get<std::string>(body));
  if (auto* error = std::get_if<std::string>(&decoded)) {
    return reply_for(Rejection{RouteRejection::InvalidBody, std::move(*error)});
  }
  return HubCall{HubCall::Kind::start, std::move(std::get<StartParams>(decoded))};
}

// Whatever text the hub returns goes out with status 200, so how a start or stop went can be told
// only from the body. Only start looks at cancelled, and only status at caller_json.
Reply RouteTable::run(const HubCall& call, const std::stop_token& cancelled, std::string_view caller_json) const {
  switch (call.kind) {
    case HubCall::Kind::start:
      return Reply{200, TEXT_PLAIN_UTF8, hub_.start(call.params.path, call.params.arg, cancelled)};
    case HubCall::Kind::stop: return Reply{200, TEXT_PLAIN_UTF8, hub_.stop()};
    case HubCall::Kind::status: return Reply{200, APPLICATION_JSON, render_status(facts_, hub_.status(), caller_json)};
    case HubCall::Kind::logs: break;
  }
  return Reply{200, TEXT_PLAIN, hub_.rendered_logs()};
}

// The body is looked at only when the head's routing asks for it. run() gets its default
// arguments, so a start from here cannot be cancelled and a status gives its caller as null.
Reply RouteTable::handle_request(const RequestHead& head, const RequestBody& body) const {
  HeadRouting decided = route_head(head);
  if (auto* reply = std::get_if<Reply>(&decided)) return std::move(*reply);
  if (auto* call = std::get_if<HubCall>(&decided)) return run(*call);
  Routing routing = route_start_body(body);
  if (auto* reply = std::get_if<Reply>(&routing)) return std::move(*reply);
  return run(std::get<HubCall>(routing));
}

}  // namespace zelvora::control
