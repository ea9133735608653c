#pragma once
// One request's way through the control API, the same over HTTP/1.x and
// HTTP/2. The routes decide from its head: a reply at once, a hub call, or a
// start body to read first. The body is gathered here, up to its bound, and
// finish() gives the reply, making a hub call that may block on the blocking
// pool. The web-page and Host checks, the route choice, the body bound and
// its refusal text, the body's charge to the budget all connections share,
// and the hop to the pool live here and in the routes; the connections only
// move bytes.
//
// Thread safety: an Exchange belongs to one connection and is used on that
// connection's executor only. A blocking hub call's reply comes back on the
// executor given to finish().

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "control/byte_budget.hpp"
#include "control/routes.hpp"
#include "control/server_context.hpp"

namespace zelvora::control {

class Exchange {
 public:
  // Decides from `head`, which is not kept. `connection` is the state of
  // the connection this request came on: its starts and its caller.
  Exchange(ServerContext& context, const RequestHead& head, ConnectionState& connection);
  // A request the connection answers itself, with `reply` (a head over its
  // bound); `method` as sent, possibly empty.
  Exchange(ServerContext& context, std::string_view method, Reply reply);
  // The client has gone: a start not yet launched is not launched.
  ~Exchange() { cancel(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Whether the request's body is read: only a start that passed its checks.
  // Any other body is dropped as it comes.
  bool reads_body() const noexcept { return std::holds_alternative<ReadStartBody>(decided_); }

  // The body's announced length (Content-Length). False, with the refusal
  // recorded, when it exceeds the bound: the body need not be read.
  bool accept_length(std::uint64_t length);
  // What became of a piece of the body.
  enum class BodyPiece {
    taken,
    // Past the body's bound (what came is dropped, and the refusal goes out
    // once the body has ended), or after a refusal: later pieces are ignored.
    dropped,
    // The bodies all connections are receiving have no room for it: what
    // came is dropped, and the request is refused now (503, "busy"); the
    // rest of the body need not be read.
    refused,
  };
  // Adds a piece of the body. The body's buffer grows in powers of two,
  // each charged to the server's budget of unfinished bodies before it is
  // taken; the charge goes back once the body is decoded or dropped, or
  // this exchange ends.
  BodyPiece append_body(std::string_view bytes);
  // The body could not be received; `description` is short and single-line.
  void fail_body(std::string description);

  // Returns the reply when it is ready now. Otherwise nullopt: the hub call
  // runs on its pool, and `done(Reply)` then runs on `executor`. `done` keeps
  // its connection alive; it is never called when this returns a reply. A
  // start over the server's or the connection's bound is refused at once.
  template <class Executor, class Done>
  std::optional<Reply> finish(const Executor& executor, Done done) {
    Routing routing = complete();
    if (auto* reply = std::get_if<Reply>(&routing)) return for_method(std::move(*reply));
    auto& call = std::get<HubCall>(routing);
    if (!call.may_block()) return for_method(context_->routes().run(call));
    ConnectionState* starts = nullptr;
    if (call.kind == HubCall::Kind::start) {
      if (!context_->begin_start(*connection_)) return for_method(too_many_starts());
      starts = connection_;
    }
    // Made only for a call that can be cancelled: most requests need none.
    cancel_ = std::stop_source();
    if (cancelled_) cancel_.request_stop();
    context_->run_blocking(std::move(call), cancel_.get_token(), connection_->caller, connection_->protocol, executor,
                           [head_only = head_only_, starts, done = std::move(done)](Reply reply) mutable {
                             if (starts != nullptr) --starts->starts_in_progress;
                             reply.head_only = head_only;
                             done(std::move(reply));
                           });
    return std::nullopt;
  }

  // The client has gone: a start of this exchange not yet launched is not
  // launched, and one not yet hashed is not hashed.
  void cancel() {
    cancelled_ = true;
    cancel_.request_stop();
  }

 private:
  // The routing once the body, if one is read, is in.
  Routing complete();
  static Reply too_many_starts();
  // Grows the body's buffer to hold `size` bytes; false when the budget has
  // no room.
  bool make_room(std::size_t size);
  // Lets go of the body and its charge.
  void drop_body();
  Reply for_method(Reply reply) const {
    reply.head_only = head_only_;
    return reply;
  }

  ServerContext* context_;
  ConnectionState* connection_;
  bool head_only_;                             // a HEAD request: its reply carries no body
  std::stop_source cancel_{std::nostopstate};  // made when a blocking hub call is handed over
  bool cancelled_ = false;
  HeadRouting decided_;
  std::string body_;
  ChargedBytes body_charge_;  // body_'s buffer, to the server's budget of unfinished bodies
  std::optional<BodyReadFailure> body_failure_;
};

}  // namespace zelvora::control
