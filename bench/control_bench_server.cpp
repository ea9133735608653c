// zelvora-control-bench-server: the control server as the service runs it
// (one event loop per logical processor, each run by a thread of its own,
// accepting and serving its connections; the server's own io_context on the
// main thread), on a
// port of the benchmark's choosing, with the log filled beforehand.
//   zelvora-control-bench-server PORT LOG_LINES [--no-caller-lookup]
// --no-caller-lookup skips the system's caller lookup at accept (every
// connection's caller is unknown), to measure what the lookup costs.
// Serves until killed.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "control/control_server.hpp"
#include "hub/hub.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  const bool lookup = argc == 3;
  if (argc != 3 && !(argc == 4 && std::string_view(argv[3]) == "--no-caller-lookup")) {
    std::fputs("usage: zelvora-control-bench-server PORT LOG_LINES [--no-caller-lookup]\n", stderr);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const long lines = std::strtol(argv[2], nullptr, 10);
  zelvora::Hub& hub = zelvora::Hub::instance();
  for (long i = 0; i < lines; ++i) {
    std::string line = "line " + std::to_string(i) + " of what a child wrote to its standard error ";
    line.resize(63, '.');
    hub.append_log_line(line);
  }

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  const unsigned count = zelvora::platform::logical_processor_count();
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<Guard> guards;
  zelvora::control::ControlServerOptions options;
  for (unsigned i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    guards.emplace_back(loops.back()->get_executor());
    options.connection_loops.emplace_back(loops.back()->get_executor());
  }
  options.port = port;
  options.on_listening = [](std::uint16_t bound) {
    std::printf("listening on 127.0.0.1:%u\n", bound);
    std::fflush(stdout);
  };
  if (!lookup) {
    options.read_caller = [](boost::asio::ip::tcp::socket&) {
      return zelvora::platform::Caller::unknown("not looked up (bench)");
    };
  }
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, zelvora::control::run_control_server(std::move(options)), boost::asio::detached);
  std::vector<std::thread> workers;
  for (auto& loop : loops) workers.emplace_back([&loop] { loop->run(); });
  io.run();
  for (auto& worker : workers) worker.join();
}
