#pragma once
// The asynchronous runtime both service hosts build: the thread that drives
// the service body runs the main io_context (the body, the child's end, and
// where listeners cannot be shared between loops, the accept loops), and one
// worker thread per logical processor runs an event loop of its own (an
// io_context no other thread runs), which accepts connections (or is handed
// them) and serves them from accept to close.
// Thread safety: start_workers and shut_down are called by the owning thread
// only; each io_context is run by its one thread, and others only post to it.

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/system.hpp"

namespace zelvora::service {

class ServiceRuntime {
 public:
  ServiceRuntime() : io_(1), work_(io_.get_executor()) {
    const unsigned count = platform::logical_processor_count();
    loops_.reserve(count);
    for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  }
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;
  ~ServiceRuntime() { shut_down(); }

  // Starts one worker per event loop. Throws when a thread cannot be
  // created; the workers already started are stopped by the destructor.
  void start_workers() {
    workers_.reserve(loops_.size());
    for (auto& loop : loops_) workers_.emplace_back([&io = loop->io] { io.run(); });
  }

  // The main io_context, run by the thread that drives the service body.
  boost::asio::io_context& io() { return io_; }

  // The workers' event loops, for the connections.
  std::vector<boost::asio::any_io_executor> connection_loops() {
    std::vector<boost::asio::any_io_executor> executors;
    for (auto& loop : loops_) executors.emplace_back(loop->io.get_executor());
    return executors;
  }

  // Stops every io_context and waits for the workers; the io_contexts'
  // destructors then drop every task still queued.
  void shut_down() noexcept {
    io_.stop();
    for (auto& loop : loops_) loop->io.stop();
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    workers_.clear();
  }

 private:
  // One worker's io_context; run by that worker alone, so it takes no locks
  // between threads for its own work.
  struct Loop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  };

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<Loop>> loops_;  // destroyed before io_, whose serving-end timer their accept loops hold
  std::vector<std::thread> workers_;
};

}  // namespace zelvora::service
