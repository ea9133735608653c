#pragma once
// Runs the control server in this process on an io_context with two threads,
// on the port asked for (0: any free port), until destroyed.
// Thread safety: construct and destroy on one thread.

#include <cstdint>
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
  explicit TestServer(Hub& hub, std::uint16_t port = 0) {
    std::promise<std::uint16_t> bound;
    control::ControlServerOptions options;
    options.port = port;
    options.hub = &hub;
    options.on_listening = [&bound](std::uint16_t actual) { bound.set_value(actual); };
    boost::asio::co_spawn(io_, control::run_control_server(std::move(options)), boost::asio::detached);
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

 private:
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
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
