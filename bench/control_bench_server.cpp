// zelvora-control-bench-server: the control server as the service runs it
// (one io_context, run by one thread plus one per logical processor), on a
// port of the benchmark's choosing, with the log filled beforehand.
//   zelvora-control-bench-server PORT LOG_LINES
// Serves until killed.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/system.hpp"
#include "control/control_server.hpp"
#include "hub/hub.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zelvora-control-bench-server PORT LOG_LINES\n", stderr);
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

  boost::asio::io_context io;
  zelvora::control::ControlServerOptions options;
  options.port = port;
  options.on_listening = [](std::uint16_t bound) {
    std::printf("listening on 127.0.0.1:%u\n", bound);
    std::fflush(stdout);
  };
  boost::asio::co_spawn(io, zelvora::control::run_control_server(std::move(options)), boost::asio::detached);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < zelvora::platform::logical_processor_count(); ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
}
