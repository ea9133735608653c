// Fuzz target: HTTP/2 frames from a client of the control server, sent after
// the client connection preface through the protocol detector to the HTTP/2
// connection. Crashes, sanitizer reports, hangs and broken reply
// properties (connection_replies.hpp) are findings.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string violation =
      zelvora::testing::run_connection_input(zelvora::testing::FuzzedProtocol::http2, {data, size});
  if (!violation.empty()) {
    std::fprintf(stderr, "%s\n", violation.c_str());
    std::abort();
  }
  return 0;
}
