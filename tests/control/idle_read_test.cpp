// How a waiting connection learns that its client sent something: the wait
// for bytes completes for bytes sent before it was armed (after the event
// loop had already seen them come), for bytes sent while it waits, and for a
// client that closed, and the bytes are then there to read.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "control/idle_read.hpp"

namespace zelvora::control {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view SENT = "GET /ping HTTP/1.1\r\n";

enum class Client { sent_before_the_wait, sends_while_it_waits, closed_before_the_wait };

class WaitForBytes : public testing::TestWithParam<Client> {};

TEST_P(WaitForBytes, CompletesAndTheReadThenFindsWhatTheClientDid) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  if (GetParam() != Client::sends_while_it_waits) {
    if (GetParam() == Client::sent_before_the_wait) {
      asio::write(client, asio::buffer(SENT));
    } else {
      client.close();
    }
    // The loop sees the bytes (or the end) come while nothing waits for them.
    const auto guard = asio::make_work_guard(io);
    io.poll();
  }

  bool woken = false;
  boost::system::error_code woken_with = asio::error::would_block;
  wait_for_bytes(server, [&](boost::system::error_code ec) {
    woken = true;
    woken_with = ec;
  });
  if (GetParam() == Client::sends_while_it_waits) asio::write(client, asio::buffer(SENT));
  io.restart();
  io.run_one_for(10s);  // a wait that missed the bytes never completes
  ASSERT_TRUE(woken);
  EXPECT_FALSE(woken_with) << woken_with.message();

  std::array<char, 64> received{};
  boost::system::error_code read_error;
  const std::size_t count = server.read_some(asio::buffer(received), read_error);
  if (GetParam() == Client::closed_before_the_wait) {
    EXPECT_EQ(read_error, asio::error::eof);
  } else {
    ASSERT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(std::string_view(received.data(), count), SENT);
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, WaitForBytes,
                         testing::Values(Client::sent_before_the_wait, Client::sends_while_it_waits,
                                         Client::closed_before_the_wait),
                         [](const testing::TestParamInfo<Client>& param) {
                           switch (param.param) {
                             case Client::sent_before_the_wait: return "SentBeforeTheWait";
                             case Client::sends_while_it_waits: return "SendsWhileItWaits";
                             case Client::closed_before_the_wait: return "ClosedBeforeTheWait";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace zelvora::control
