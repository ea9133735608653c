// service_main and run_service: the runtime and the service body.
// Thread safety: service_main runs on the service main thread; the runtime's
// workers run whatever the control API puts on the io_context.

#include "service/linux/service_main.hpp"

#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/platform.hpp"
#include "service/hub/control_server.hpp"

namespace zelvora {
namespace {

// The io_context and the worker threads that run it, plus the calling thread.
class Runtime {
 public:
  Runtime() : io_(static_cast<int>(platform::logical_processor_count()) + 1), work_(io_.get_executor()) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shut_down(); }

  // Starts one worker per logical processor. Throws when a thread cannot be
  // created; the workers already started are stopped by the destructor.
  void start_workers() {
    const unsigned count = platform::logical_processor_count();
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { io_.run(); });
  }

  boost::asio::io_context& io() { return io_; }

  // Stops the io_context, waits for the workers; the destructor of io_ then
  // drops every task still queued.
  void shut_down() noexcept {
    io_.stop();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    workers_.clear();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace

void service_main(NotifyAddress notify_address) {
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
    runtime->start_workers();
  } catch (const std::exception&) {
    return;  // the runtime cannot be built: nothing reported, nothing to undo
  }

  // The body's outcome, success or a failed report, is discarded: there is no
  // one to tell. Its end stops the io_context and so this thread's run().
  boost::asio::co_spawn(runtime->io(), run_service(std::move(notify_address)),
                        [&runtime](std::exception_ptr, std::optional<ServiceControlError>) { runtime->io().stop(); });
  runtime->io().run();
  runtime->shut_down();
}

boost::asio::awaitable<std::optional<ServiceControlError>> run_service(NotifyAddress notify_address) {
  // The control handler needs no registration here: the main thread has been
  // waiting for control signals since before this thread existed.
  if (auto error = send_notification(notify_address, "READY=1")) co_return error;
  co_await run_control_server();
  co_return std::nullopt;
}

}  // namespace zelvora
