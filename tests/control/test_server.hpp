#pragma once
// Runs the control server in this process on an io_context with two threads,
// on any free port, until destroyed.
// Thread safety: construct and destroy on one thread.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "control/control_server.hpp"
#include "hub/hub.hpp"

namespace zelvora::testing {

class TestServer {
 public:
  // `adjust` may change the options (limits, test seams) before the server starts.
  explicit TestServer(Hub& hub, const std::function<void(control::ControlServerOptions&)>& adjust = {}) {
    std::promise<std::uint16_t> bound;
    control::ControlServerOptions options;
    options.port = 0;
    options.hub = &hub;
    if (adjust) adjust(options);
    options.on_listening = [&bound](std::uint16_t actual) { bound.set_value(actual); };
    boost::asio::co_spawn(io_, control::run_control_server(std::move(options)),
                          [this](const std::exception_ptr&, platform::OsError) { serving_ended_ = true; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    port_ = bound.get_future().get();
  }
  ~TestServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether run_control_server has returned.
  bool serving_ended() const { return serving_ended_; }

 private:
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::atomic<bool> serving_ended_ = false;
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
