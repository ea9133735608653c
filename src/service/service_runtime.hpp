#pragma once
// The asynchronous runtime both service hosts build: one io_context run by
// one worker thread per logical processor, plus the thread that drives the
// service body.
// Thread safety: start_workers and shut_down are called by the owning thread
// only; the io_context itself is shared by every thread that runs it.

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/system.hpp"

namespace zelvora::service {

class ServiceRuntime {
 public:
  ServiceRuntime() : io_(static_cast<int>(platform::logical_processor_count()) + 1), work_(io_.get_executor()) {}
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;
  ~ServiceRuntime() { shut_down(); }

  // Starts one worker per logical processor. Throws when a thread cannot be
  // created; the workers already started are stopped by the destructor.
  void start_workers() {
    const unsigned count = platform::logical_processor_count();
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { io_.run(); });
  }

  boost::asio::io_context& io() { return io_; }

  // Stops the io_context and waits for the workers; the io_context's
  // destructor then drops every task still queued.
  void shut_down() noexcept {
    io_.stop();
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    workers_.clear();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace zelvora::service
