#pragma once
// What every connection of the control server shares: the route table and
// the pool of threads on which blocking hub calls run, away from the I/O
// threads, so a start that hashes a large file or a stop that waits for a
// child never holds up other connections.
//
// Thread safety: immutable after construction apart from the pool, which is
// itself thread-safe. Connections hold it through a shared_ptr, so it lives
// until the last connection has ended.

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "control/routes.hpp"

namespace zelvora::control {

// Threads for blocking hub calls. Starts and stops serialise on the hub's
// child lock anyway; a few threads let hashing overlap and keep a stop that
// waits from delaying the start behind it more than the hub itself does.
// They keep the service's normal priority: a lower one starves starts and
// stops behind busy connections, and a launched child would inherit it (the
// launch check lowers the priority of its hashing alone).
inline constexpr unsigned BLOCKING_HUB_THREADS = 4;

class ServerContext {
 public:
  ServerContext(Hub& hub, std::uint16_t port) : routes_(hub, port) {
    for (unsigned i = 0; i < BLOCKING_HUB_THREADS; ++i) {
      blocking_threads_.emplace_back([this] { blocking_pool_.run(); });
    }
  }
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  // Waits for the hub calls under way; queued ones still run.
  ~ServerContext() {
    idle_guard_.reset();
    for (auto& thread : blocking_threads_) thread.join();
  }

  const RouteTable& routes() const noexcept { return routes_; }

  // Runs `call` on the blocking pool, then `done(Reply)` on `executor`.
  // `done` keeps its connection (and with it this context) alive; it is
  // moved onwards before the pool thread lets go of it, so the last
  // reference is never dropped on a pool thread.
  template <class Executor, class Done>
  void run_blocking(HubCall call, Executor executor, Done done) {
    boost::asio::post(blocking_pool_, [this, call = std::move(call), executor, done = std::move(done)]() mutable {
      Reply reply = routes_.run(call);
      boost::asio::post(executor,
                        [reply = std::move(reply), done = std::move(done)]() mutable { done(std::move(reply)); });
    });
  }

 private:
  RouteTable routes_;
  boost::asio::io_context blocking_pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> idle_guard_{blocking_pool_.get_executor()};
  std::vector<std::thread> blocking_threads_;
};

}  // namespace zelvora::control
