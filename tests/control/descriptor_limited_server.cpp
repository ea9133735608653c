// control-descriptor-limited-server: the control server with its descriptor
// limit (soft and hard) lowered to LIMIT, on any free port of 127.0.0.1 and
// a hub of its own, its connections on two event loops as the service runs
// them (each accepting on its own). Prints the port on a line of its own, then serves until
// killed. For the test of accepting when descriptors run out.
//   control-descriptor-limited-server LIMIT

#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "control/control_server.hpp"
#include "hub/hub.hpp"

int main(int argc, char** argv) try {
  if (argc != 2) {
    std::fputs("usage: control-descriptor-limited-server LIMIT\n", stderr);
    return 2;
  }
  const rlimit limit{std::strtoul(argv[1], nullptr, 10), std::strtoul(argv[1], nullptr, 10)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  zelvora::Hub hub;
  boost::asio::io_context io(1);
  std::array<boost::asio::io_context, 2> loops{boost::asio::io_context(1), boost::asio::io_context(1)};
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<Guard> guards;
  guards.reserve(loops.size());
  zelvora::control::ControlServerOptions options;
  for (auto& loop : loops) {
    guards.emplace_back(loop.get_executor());
    options.connection_loops.emplace_back(loop.get_executor());
  }
  options.port = 0;
  options.hub = &hub;
  options.on_listening = [](std::uint16_t port) {
    std::printf("%u\n", port);
    std::fflush(stdout);
  };
  boost::asio::co_spawn(io, zelvora::control::run_control_server(std::move(options)), boost::asio::detached);
  std::vector<std::thread> workers;
  workers.reserve(loops.size());
  for (auto& loop : loops) workers.emplace_back([&loop] { loop.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
} catch (const std::exception& e) {
  std::fprintf(stderr, "control-descriptor-limited-server: %s\n", e.what());
  return 1;
}
