// The accept loops: each event loop accepts the connections it serves, so
// the server's own io_context has no part in a connection; every accepted
// connection sends small writes at once (TCP_NODELAY); under faults of
// single connections, one whose local address cannot be read is dropped
// alone, and serving goes on.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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

TEST(AcceptLoop, AcceptedConnectionsSendSmallWritesAtOnce) {
  Hub hub;
  auto accepted = std::make_shared<std::atomic<int>>(0);
  auto delaying = std::make_shared<std::atomic<int>>(0);
  TestServer server(hub, [accepted, delaying](control::ControlServerOptions& options) {
    options.read_local_address = [accepted, delaying](const boost::asio::ip::tcp::socket& socket) {
      boost::asio::ip::tcp::no_delay option;
      boost::system::error_code ec;
      socket.get_option(option, ec);
      ++*accepted;
      if (ec || !option.value()) ++*delaying;
      return boost::system::error_code();
    };
  });
  for (Protocol protocol : {Protocol::http1, Protocol::http2}) {
    EXPECT_EQ(send_request(server.port(), protocol, {"GET", "/ping", {}, {}}).body, std::string(accepted_digest));
  }
  EXPECT_EQ(accepted->load(), 2);
  EXPECT_EQ(delaying->load(), 0) << "connections without TCP_NODELAY";
}

TEST(AcceptLoop, ConnectionsAreAcceptedAndServedWhileTheServersOwnLoopIsBusy) {
  Hub hub;
  TestServer server(hub);
  std::promise<void> release;
  std::promise<bool> held;  // true: released by the test; false: the hang guard let go
  std::promise<void> busy;
  server.post_to_server([&busy, &held, done = release.get_future().share()] {
    busy.set_value();
    held.set_value(done.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  });
  busy.get_future().wait();
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    for (Protocol protocol : {Protocol::http1, Protocol::http2}) {
      bodies.push_back(send_request(server.port(), protocol, {"GET", "/ping", {}, {}}).body);
    }
  }
  release.set_value();
  EXPECT_TRUE(held.get_future().get()) << "the requests were answered only once the server's loop was free";
  for (const std::string& body : bodies) EXPECT_EQ(body, std::string(accepted_digest));
}

}  // namespace
}  // namespace zelvora::testing
