// The accept loop under faults of single connections: one whose local
// address cannot be read is dropped alone, and serving goes on.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "http_client.hpp"
#include "hub/accepted_digest.hpp"
#include "test_server.hpp"

namespace zelvora::testing {
namespace {

TEST(AcceptLoop, AConnectionWhoseLocalAddressFailsIsDroppedAlone) {
  Hub hub;
  auto reads = std::make_shared<std::atomic<int>>(0);
  TestServer server(hub, [reads](control::ControlServerOptions& options) {
    options.read_local_address = [reads](const boost::asio::ip::tcp::socket&) {
      // The first connection's getsockname fails.
      return ++*reads == 1 ? boost::system::error_code(ENOBUFS, boost::system::system_category())
                           : boost::system::error_code();
    };
  });
  RawConnection dropped(server.port());
  EXPECT_TRUE(dropped.closed_by_server());
  EXPECT_EQ(reads->load(), 1);

  for (Protocol protocol : {Protocol::http1, Protocol::http2}) {
    EXPECT_EQ(send_request(server.port(), protocol, {"GET", "/ping", {}, {}}).body, std::string(accepted_digest));
  }
  EXPECT_FALSE(server.serving_ended());
}

}  // namespace
}  // namespace zelvora::testing
