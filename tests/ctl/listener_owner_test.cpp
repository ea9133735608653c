// zelvoractl on Windows believes only the service: the rule over the
// listener table, as a table of cases, and a listener of this process
// refused end to end (the service is not installed where the tests run).

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/commands.hpp"
#include "ctl/local_system.hpp"
#include "ctl/refused_commands.hpp"
#include "ctl/win32/listener_owner.hpp"
#include "platform/socket.hpp"
#include "support/win32_loopback.hpp"

namespace zelvora::ctl {
namespace {

using platform::win32::TcpTableRow;

// The PID the service has in the cases where it runs; 4242 and 4 stand for other processes.
constexpr std::uint32_t SERVICE_PID = 1200;

// Builds one row of the listener table. An IPv4 address fills the first four of the 16 bytes and
// leaves the rest zero.
TcpTableRow listener(int family, std::array<std::uint8_t, 16> address, std::uint16_t port, std::uint32_t pid) {
  TcpTableRow row;
  row.endpoints.family = family;
  row.endpoints.local_address = address;
  row.endpoints.local_port = port;
  row.state = 2;  // MIB_TCP_STATE_LISTEN
  row.pid = pid;
  return row;
}

TEST(ListenerOwner, OnlyTheServicesProcessMayHoldThePort) {
  const std::array<std::uint8_t, 16> loopback{127, 0, 0, 1};
  const std::array<std::uint8_t, 16> other_loopback{127, 0, 0, 2};
  // All zeros is the wildcard address, which also takes connections made to 127.0.0.1.
  const std::array<std::uint8_t, 16> any{};
  std::array<std::uint8_t, 16> ipv6_loopback{};
  // ::1 is fifteen zero bytes followed by a 1.
  ipv6_loopback[15] = 1;
  // An empty service means that it is not running; an empty foreign means that no other process is
  // found to hold the port.
  struct Case {
    const char* name;
    std::vector<TcpTableRow> listeners;
    std::string address;
    std::optional<std::uint32_t> service;
    std::optional<std::uint32_t> foreign;
  };
  const Case cases[] = {
      {"the service's own listener",
       {listener(AF_INET, loopback, 47890, SERVICE_PID)},
       "127.0.0.1:47890",
       SERVICE_PID,
       std::nullopt},
      {"another process while the service runs",
       {listener(AF_INET, loopback, 47890, 4242)},
       "127.0.0.1:47890",
       SERVICE_PID,
       4242},
      {"any process while the service is stopped",
       {listener(AF_INET, loopback, 47890, 4242)},
       "127.0.0.1:47890",
       std::nullopt,
       4242},
      {"the System process", {listener(AF_INET, loopback, 47890, 4)}, "127.0.0.1:47890", SERVICE_PID, 4},
      {"a wildcard listener", {listener(AF_INET, any, 47890, 4242)}, "127.0.0.1:47890", SERVICE_PID, 4242},
      {"an IPv6 listener for a name",
       {listener(AF_INET6, ipv6_loopback, 47890, 4242)},
       "localhost:47890",
       SERVICE_PID,
       4242},
      {"the service beside an impostor on ::1",
       {listener(AF_INET, loopback, 47890, SERVICE_PID), listener(AF_INET6, ipv6_loopback, 47890, 4242)},
       "[::1]:47890",
       SERVICE_PID,
       4242},
      {"another port", {listener(AF_INET, loopback, 47891, 4242)}, "127.0.0.1:47890", SERVICE_PID, std::nullopt},
      {"another address",
       {listener(AF_INET, other_loopback, 47890, 4242)},
       "127.0.0.1:47890",
       SERVICE_PID,
       std::nullopt},
      {"a process the table does not name (Wine)",
       {listener(AF_INET, loopback, 47890, 0)},
       "127.0.0.1:47890",
       std::nullopt,
       std::nullopt},
      {"nothing listens", {}, "127.0.0.1:47890", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto address = parse_service_address(c.address);
    ASSERT_TRUE(address);
    EXPECT_EQ(foreign_listener_process(c.listeners, *address, c.service), c.foreign);
  }
}

// This process plays the other listener. The connection must live to the end of the test, because
// it owns the listening socket that the commands are pointed at.
TEST(ForeignListener, IsNamedAndRefusedWithExitCodeThree) {
  std::string problem;
  bool missing = false;
  auto connection = test::connect_loopback(platform::LoopbackAddress::ipv4, problem, missing);
  ASSERT_TRUE(connection) << problem;
  // Wine names a socket's process only once the process has used the
  // socket's descriptor itself, which FIONREAD does; Windows always does.
  u_long waiting = 0;
  ASSERT_EQ(::ioctlsocket(static_cast<SOCKET>(connection->listener.get()), static_cast<long>(FIONREAD), &waiting), 0);
  sockaddr_in bound{};
  int length = sizeof bound;
  ASSERT_EQ(
      ::getsockname(static_cast<SOCKET>(connection->listener.get()), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  // The port comes back in network byte order and must be converted before it is written as text.
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  const std::string pid = "PID " + std::to_string(::GetCurrentProcessId());
  const auto parsed = parse_service_address(address);
  ASSERT_TRUE(parsed);
  // The description has the form SID (name), PID number. The checks below pin its start and its
  // end and leave the account name between them open.
  const std::optional<std::string> holder = foreign_listener(*parsed);
  ASSERT_TRUE(holder) << "the listener of a process that is not the running service";
  // rfind with position 0 matches only at the very start, so this is a prefix test.
  EXPECT_EQ(holder->rfind(test::own_user_sid() + " (", 0), 0U) << "its account, by SID and name: " << *holder;
  EXPECT_TRUE(holder->ends_with("), " + pid)) << *holder;
  // The refusal is built from the holder text just read, so every command must name the same
  // account and process as foreign_listener does.
  const std::string refusal = "the port " + address + " is held by " + *holder + ", not by the service";
  expect_every_command_refused(address, refusal, "C:\\windows\\notepad.exe");
}

}  // namespace
}  // namespace zelvora::ctl
