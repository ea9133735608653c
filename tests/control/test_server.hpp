#pragma once
// Runs the control server in this process as the service does (the server's
// own io_context on one thread, the connections accepted and served on two
// event loops, each run by a thread of its own), on any free port, until
// destroyed. Its destruction ends the hub calls still
// under way (a start that hashes is cancelled) before the io_context their
// replies go to is destroyed.
// Thread safety: construct and destroy on one thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "control/control_server.hpp"
#include "control/server_context.hpp"
#include "hub/hub.hpp"

namespace zelvora::testing {

class TestServer {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

 public:
  // `adjust` may change the options (limits, test seams) before the server starts.
  explicit TestServer(Hub& hub, const std::function<void(control::ControlServerOptions&)>& adjust = {}) {
    std::promise<std::uint16_t> bound;
    control::ControlServerOptions options;
    options.port = 0;
    options.hub = &hub;
    for (auto& loop : loops_) options.connection_loops.emplace_back(loop.get_executor());
    if (adjust) adjust(options);
    options.on_listening = [&bound](std::uint16_t actual) { bound.set_value(actual); };
    options.on_context = [this](const std::shared_ptr<control::ServerContext>& context) { context_ = context; };
    boost::asio::co_spawn(io_, control::run_control_server(std::move(options)),
                          [this](const std::exception_ptr&, platform::OsError) { serving_ended_ = true; });
    threads_.emplace_back([this] { io_.run(); });
    for (auto& loop : loops_) threads_.emplace_back([&loop] { loop.run(); });
    port_ = bound.get_future().get();
  }
  ~TestServer() {
    // No connection runs any more, so none hands a hub call over; then the
    // calls still queued or under way end, and their replies wait in the
    // stopped io_context, which destroys them with itself.
    io_.stop();
    for (auto& loop : loops_) loop.stop();
    for (auto& thread : threads_) thread.join();
    context_->end_hub_calls();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether run_control_server has returned.
  bool serving_ended() const { return serving_ended_; }
  // Runs `task` on the server's own io_context (where run_control_server
  // runs), not on an event loop.
  void post_to_server(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }
  // What the connections share (its budgets, for a test to read).
  control::ServerContext& context() const { return *context_; }

 private:
  boost::asio::io_context io_{1};
  std::array<boost::asio::io_context, 2> loops_{boost::asio::io_context(1), boost::asio::io_context(1)};
  std::vector<Guard> guards_{Guard(loops_[0].get_executor()), Guard(loops_[1].get_executor())};
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::atomic<bool> serving_ended_ = false;
  std::shared_ptr<control::ServerContext> context_;  // set before the port is known
};

// A hub never destroyed, like the service's own, for the tests of one program.
inline Hub& shared_test_hub() {
  static Hub* hub = new Hub();
  return *hub;
}

// A fixture whose tests share one server on shared_test_hub().
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(shared_test_hub()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::uint16_t port() { return server_->port(); }

  static inline TestServer* server_ = nullptr;
};

}  // namespace zelvora::testing
