#pragma once
// What every connection of the control server shares: the route table, the
// access policy and the audit trail, the limits, the list of waiting
// connections, the budgets of unfinished request heads and start bodies, and
// the threads on which blocking hub calls run, away from the I/O
// threads, so a start that hashes a large file or a stop that waits for a
// child never holds up other connections. Starts and stops have threads of
// their own: a stop never waits behind a start's hashing, and the starts
// waiting or hashing at once are bounded.
//
// Thread safety: immutable after construction apart from the pools and the
// counters, which are thread-safe. Connections hold it through a shared_ptr,
// so it lives until the last connection has ended.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "control/access_policy.hpp"
#include "control/audit_trail.hpp"
#include "control/byte_budget.hpp"
#include "control/connection_caller.hpp"
#include "control/idle_connections.hpp"
#include "control/routes.hpp"
#include "control/server_limits.hpp"

namespace zelvora::control {

// Threads for starts: a few let launch checks hash in parallel (the accepted
// ones serialise on the hub's child lock anyway). One thread for stops, which
// serialise on the child lock. They keep the service's normal priority: a
// lower one starves starts and stops behind busy connections, and a launched
// child would inherit it (the launch check lowers the priority of its
// hashing alone).
inline constexpr unsigned START_THREADS = 4;
inline constexpr unsigned STOP_THREADS = 1;

// What one connection's requests share. Used on that connection's strand
// only, apart from the caller, which is thread-safe.
struct ConnectionState {
  unsigned starts_in_progress = 0;           // starts waiting or hashing
  std::shared_ptr<ConnectionCaller> caller;  // never null
  std::string_view protocol;                 // "HTTP/1.1" or "HTTP/2", for the audit
};

class ServerContext {
 public:
  // `listening`: the addresses the server listens on, as GET /status tells
  // them; empty: 127.0.0.1:<port>.
  ServerContext(Hub& hub, std::uint16_t port, const ServerLimits& limits, std::vector<std::string> listening = {},
                AccessPolicy policy = {}, platform::SystemLog log = platform::SystemLog(""))
      : routes_(hub, port, std::move(listening)), limits_(limits), policy_(std::move(policy)), audit_(std::move(log)) {
    for (unsigned i = 0; i < START_THREADS; ++i) threads_.emplace_back([this] { start_pool_.run(); });
    for (unsigned i = 0; i < STOP_THREADS; ++i) threads_.emplace_back([this] { stop_pool_.run(); });
  }
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  // Waits for the hub calls under way; queued ones still run.
  ~ServerContext() { join_pools(); }

  // For an owner about to destroy the io_context the replies go to (a test's
  // server): every start not yet launched is cancelled (one that hashes stops
  // at its next read), and this returns once every call queued or under way
  // has ended and posted its reply. Call it once no connection can hand a
  // call over any more (their io_context has stopped). The service never
  // needs it: it ends its process at once, and no thread outlives that.
  void end_hub_calls() {
    ending_.request_stop();
    join_pools();
  }

  const RouteTable& routes() const noexcept { return routes_; }
  const ServerLimits& limits() const noexcept { return limits_; }
  IdleConnections& idle_connections() noexcept { return idle_connections_; }
  const AccessPolicy& policy() const noexcept { return policy_; }
  const AuditTrail& audit() const noexcept { return audit_; }

  // The read buffers of unfinished HTTP/1 request heads beyond their first
  // bytes, all connections together.
  ByteBudget& unfinished_heads() noexcept { return unfinished_heads_; }
  // The start bodies being received, all connections and both protocols
  // together: a body is charged while it arrives and given back once it is
  // decoded, refused, or its request or connection ends.
  ByteBudget& unfinished_bodies() noexcept { return unfinished_bodies_; }

  // Takes a place for one more start of a connection that has `starts` under
  // way: false when that connection or the server has its bound of starts.
  bool begin_start(ConnectionState& connection) {
    if (connection.starts_in_progress >= limits_.starts_per_connection) return false;
    unsigned total = starts_in_progress_.load();
    do {
      if (total >= limits_.starts_in_progress) return false;
    } while (!starts_in_progress_.compare_exchange_weak(total, total + 1));
    ++connection.starts_in_progress;
    return true;
  }

  // Runs `call` (a start after begin_start, or a stop) for `caller` on its
  // pool, then `done(Reply)` on `executor`: the policy decides first (its
  // lookups may block), and the call or its refusal is recorded in the
  // audit. A start not yet begun when `cancelled` is requested is skipped. The start's place is given back to the
  // server on the pool and to its connection in `done`'s turn. `done` keeps its connection (and with it this context)
  // alive; it is moved onwards before the pool thread lets go of it, so the last reference is never dropped on a pool
  // thread.
  template <class Executor, class Done>
  void run_blocking(HubCall call, std::stop_token cancelled, std::shared_ptr<ConnectionCaller> caller,
                    std::string_view protocol, Executor executor, Done done) {
    const bool start = call.kind == HubCall::Kind::start;
    auto& pool = start ? start_pool_ : stop_pool_;
    boost::asio::post(pool, [this, start, call = std::move(call), cancelled = std::move(cancelled),
                             caller = std::move(caller), protocol, executor, done = std::move(done)]() mutable {
      // Cancelled when its client goes away or the server ends its calls.
      std::stop_source either;
      const std::stop_callback on_cancel(cancelled, [&either] { either.request_stop(); });
      const std::stop_callback on_end(ending_.get_token(), [&either] { either.request_stop(); });
      // A start cancelled while it queued is not even hashed.
      Reply reply = start && either.stop_requested() ? Reply(200, TEXT_PLAIN_UTF8, std::string(START_CANCELLED_TEXT))
                                                     : run_controlled(call, either.get_token(), *caller, protocol);
      if (start) --starts_in_progress_;
      boost::asio::post(executor,
                        [reply = std::move(reply), done = std::move(done)]() mutable { done(std::move(reply)); });
    });
  }

 private:
  Reply run_controlled(const HubCall& call, const std::stop_token& cancelled, ConnectionCaller& caller,
                       std::string_view protocol) const;

  void join_pools() {
    start_guard_.reset();
    stop_guard_.reset();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  RouteTable routes_;
  const ServerLimits limits_;
  const AccessPolicy policy_;
  const AuditTrail audit_;
  IdleConnections idle_connections_;
  ByteBudget unfinished_heads_{limits_.unfinished_head_bytes};
  ByteBudget unfinished_bodies_{limits_.unfinished_body_bytes};
  std::atomic<unsigned> starts_in_progress_ = 0;
  boost::asio::io_context start_pool_;
  boost::asio::io_context stop_pool_;
  Guard start_guard_{start_pool_.get_executor()};
  Guard stop_guard_{stop_pool_.get_executor()};
  std::stop_source ending_;  // end_hub_calls() was called
  std::vector<std::thread> threads_;
};

}  // namespace zelvora::control
