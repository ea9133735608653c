// The decision from the head, the start body's bound, and the routing once
// the body is in.
// Thread safety: see exchange.hpp.

#include "control/exchange.hpp"

namespace zelvora::control {
namespace {

BodyReadFailure body_too_long() {
  return BodyReadFailure{"the body is longer than the limit of " + std::to_string(MAX_START_BODY_BYTES) + " bytes"};
}

}  // namespace

Exchange::Exchange(ServerContext& context, const RequestHead& head, ConnectionState& connection)
    : context_(&context),
      connection_(&connection),
      head_only_(head.method == "HEAD"),
      decided_(context.routes().route_head(head)) {}

Exchange::Exchange(ServerContext& context, std::string_view method, Reply reply)
    : context_(&context), connection_(nullptr), head_only_(method == "HEAD"), decided_(std::move(reply)) {}

Reply Exchange::too_many_starts() {
  return Reply{503, TEXT_PLAIN_UTF8, "Too many starts in progress; try again once one has finished"};
}

bool Exchange::accept_length(std::uint64_t length) {
  if (length <= MAX_START_BODY_BYTES) return true;
  body_failure_ = body_too_long();
  return false;
}

bool Exchange::append_body(std::string_view bytes) {
  if (body_failure_) return false;
  if (bytes.size() > MAX_START_BODY_BYTES - body_.size()) {
    body_failure_ = body_too_long();
    std::string().swap(body_);
    return false;
  }
  body_.append(bytes);
  return true;
}

void Exchange::fail_body(std::string description) {
  if (!body_failure_) body_failure_ = BodyReadFailure{std::move(description)};
}

Routing Exchange::complete() {
  if (auto* reply = std::get_if<Reply>(&decided_)) return std::move(*reply);
  if (auto* call = std::get_if<HubCall>(&decided_)) return std::move(*call);
  if (body_failure_) return context_->routes().route_start_body(RequestBody{std::move(*body_failure_)});
  return context_->routes().route_start_body(RequestBody{std::move(body_)});
}

}  // namespace zelvora::control
