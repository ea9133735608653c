// Fuzz target: any bytes from a client of the control server, as an accepted
// connection receives them (the protocol detector decides; most inputs are
// served as HTTP/1.x). Crashes, sanitizer reports, hangs and broken reply
// properties (connection_replies.hpp) are findings.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string violation =
      zelvora::testing::run_connection_input(zelvora::testing::FuzzedProtocol::http1, {data, size});
  if (!violation.empty()) {
    std::fprintf(stderr, "%s\n", violation.c_str());
    std::abort();
  }
  return 0;
}
