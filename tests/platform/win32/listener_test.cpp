// The Windows control listeners: loopback only, not inheritable, non-blocking,
// accept outcomes, the error of a port already in use, and addresses (127.0.0.1
// and ::1) no other socket can take.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include "platform/socket.hpp"

namespace zelvora::platform {
namespace {

SOCKET as_socket(const UniqueSocket& socket) { return static_cast<SOCKET>(socket.get()); }

bool inheritable(SOCKET socket) {
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

sockaddr_in local_address(SOCKET socket) {
  sockaddr_in address{};
  int length = sizeof address;
  EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return address;
}

UniqueSocket open_or_fail(std::uint16_t port, LoopbackAddress address = LoopbackAddress::ipv4) {
  auto opened = open_loopback_listener(address, port, 128);
  if (auto* error = std::get_if<OsError>(&opened)) {
    ADD_FAILURE() << describe_os_error(*error);
    return UniqueSocket();
  }
  return std::get<UniqueSocket>(std::move(opened));
}

TEST(LoopbackListener, AcceptsLoopbackConnectionsOnUninheritableSockets) {
  UniqueSocket listener = open_or_fail(0);
  ASSERT_TRUE(listener.valid());
  const sockaddr_in bound = local_address(as_socket(listener));
  EXPECT_EQ(bound.sin_addr.s_addr, ::htonl(INADDR_LOOPBACK));
  EXPECT_NE(bound.sin_port, 0);
  EXPECT_FALSE(inheritable(as_socket(listener)));

  // Nothing pending: a non-blocking accept says so instead of waiting.
  EXPECT_EQ(accept_connection(listener.get()).outcome, AcceptOutcome::would_block);

  UniqueSocket client(static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, 0)));
  ASSERT_TRUE(client.valid());
  ASSERT_EQ(::connect(as_socket(client), reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);

  AcceptResult result;
  for (int i = 0; i < 500 && result.outcome == AcceptOutcome::would_block; ++i) {
    result = accept_connection(listener.get());
    if (result.outcome == AcceptOutcome::would_block) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(result.outcome, AcceptOutcome::accepted) << describe_os_error(result.error);
  EXPECT_FALSE(inheritable(as_socket(result.connection)));
  // Non-blocking: a read with nothing to read fails at once with WSAEWOULDBLOCK.
  char byte = 0;
  EXPECT_EQ(::recv(as_socket(result.connection), &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(::WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST(LoopbackListener, APortInUseIsReportedWithItsCode) {
  UniqueSocket first = open_or_fail(0);
  ASSERT_TRUE(first.valid());
  const std::uint16_t port = ::ntohs(local_address(as_socket(first)).sin_port);
  auto second = open_loopback_listener(LoopbackAddress::ipv4, port, 128);
  ASSERT_TRUE(std::holds_alternative<OsError>(second));
  const OsError error = std::get<OsError>(second);
  EXPECT_EQ(error.code, static_cast<std::uint32_t>(WSAEADDRINUSE));
  const std::string text = describe_os_error(error);
  EXPECT_TRUE(text.ends_with(" (os error 10048)")) << text;
}

bool exclusive_use(SOCKET socket) {
  BOOL exclusive = FALSE;
  int length = sizeof exclusive;
  EXPECT_EQ(::getsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &length), 0);
  return exclusive != FALSE;
}

// Whether another socket, asking for address reuse (as another account's
// could), can bind the address `listener` is bound to.
bool another_socket_binds(SOCKET listener) {
  sockaddr_storage address{};
  int length = sizeof address;
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueSocket other{static_cast<NativeSocket>(::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP))};
  EXPECT_TRUE(other.valid());
  const BOOL reuse = TRUE;
  EXPECT_EQ(
      ::setsockopt(as_socket(other), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse), 0);
  return ::bind(as_socket(other), reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

TEST(LoopbackListener, NoOtherSocketCanBindItsAddress) {
  UniqueSocket listener = open_or_fail(0);
  ASSERT_TRUE(listener.valid());
  EXPECT_TRUE(exclusive_use(as_socket(listener)));
  EXPECT_FALSE(another_socket_binds(as_socket(listener)));
}

// ::1 alone (never IPv4 through it), and exclusively: a socket asking for
// address reuse cannot take [::1] at its port either.
TEST(LoopbackListener, Ipv6LoopbackIsExclusiveAndIpv6Only) {
  auto opened = open_loopback_listener(LoopbackAddress::ipv6, 0, 128);
  if (auto* error = std::get_if<OsError>(&opened)) {
    if (is_address_unavailable(*error)) GTEST_SKIP() << "no ::1 here: " << describe_os_error(*error);
    FAIL() << describe_os_error(*error);
  }
  const UniqueSocket listener = std::get<UniqueSocket>(std::move(opened));
  EXPECT_FALSE(inheritable(as_socket(listener)));
  EXPECT_TRUE(exclusive_use(as_socket(listener)));
  DWORD v6_only = 0;
  int length = sizeof v6_only;
  ASSERT_EQ(::getsockopt(as_socket(listener), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6_only), &length),
            0);
  EXPECT_EQ(v6_only, 1u);
  EXPECT_FALSE(another_socket_binds(as_socket(listener)));
}

}  // namespace
}  // namespace zelvora::platform
