// The decision from the head, the start body's bound and its charge, and the
// routing once the body is in.
// Thread safety: see exchange.hpp.

#include "control/exchange.hpp"

#include <algorithm>
#include <bit>

namespace zelvora::control {
namespace {

// The body's first buffer: an honest body fits it. A power of two, as every
// later size is, so a standard string takes each size as asked (it rounds a
// request below twice its capacity up to that).
constexpr std::size_t FIRST_BODY_BUFFER = 256;
static_assert(std::has_single_bit(MAX_START_BODY_BYTES) && FIRST_BODY_BUFFER <= MAX_START_BODY_BYTES);

BodyReadFailure body_too_long() {
  return BodyReadFailure{"the body is longer than the limit of " + std::to_string(MAX_START_BODY_BYTES) + " bytes"};
}

}  // namespace

Exchange::Exchange(ServerContext& context, const RequestHead& head, ConnectionState& connection)
    : context_(&context),
      connection_(&connection),
      head_only_(head.method == "HEAD"),
      decided_(context.routes().route_head(head)),
      body_charge_(context.unfinished_bodies()) {}

Exchange::Exchange(ServerContext& context, std::string_view method, Reply reply)
    : context_(&context),
      connection_(nullptr),
      head_only_(method == "HEAD"),
      decided_(std::move(reply)),
      body_charge_(context.unfinished_bodies()) {}

Reply Exchange::too_many_starts() {
  return Reply{503, TEXT_PLAIN_UTF8, "Too many starts in progress; try again once one has finished"};
}

bool Exchange::accept_length(std::uint64_t length) {
  if (length <= MAX_START_BODY_BYTES) return true;
  body_failure_ = body_too_long();
  return false;
}

Exchange::BodyPiece Exchange::append_body(std::string_view bytes) {
  if (!reads_body() || body_failure_) return BodyPiece::dropped;
  if (bytes.size() > MAX_START_BODY_BYTES - body_.size()) {
    body_failure_ = body_too_long();
    drop_body();
    return BodyPiece::dropped;
  }
  if (!make_room(body_.size() + bytes.size())) {
    drop_body();
    decided_ = Reply{503, TEXT_PLAIN_UTF8, std::string(BUSY_TEXT)};
    return BodyPiece::refused;
  }
  body_.append(bytes);
  return BodyPiece::taken;
}

bool Exchange::make_room(std::size_t size) {
  if (size <= body_.capacity()) return true;
  const std::size_t wanted = std::max(FIRST_BODY_BUFFER, std::bit_ceil(size));
  if (!body_charge_.grow_to(wanted)) return false;
  body_.reserve(wanted);
  body_charge_.grow_to_taken(body_.capacity());  // a library that rounds up: what it took is charged
  return true;
}

void Exchange::drop_body() {
  std::string().swap(body_);
  body_charge_.release();
}

void Exchange::fail_body(std::string description) {
  if (!body_failure_) body_failure_ = BodyReadFailure{std::move(description)};
}

Routing Exchange::complete() {
  if (auto* reply = std::get_if<Reply>(&decided_)) return std::move(*reply);
  if (auto* call = std::get_if<HubCall>(&decided_)) return std::move(*call);
  if (body_failure_) return context_->routes().route_start_body(RequestBody{std::move(*body_failure_)});
  Routing routing = context_->routes().route_start_body(RequestBody{std::move(body_)});
  body_charge_.release();  // decoded: the body has gone with its RequestBody
  return routing;
}

}  // namespace zelvora::control
