// The in-process loopback connection for the Windows tests (see
// win32_loopback.hpp).

#include "support/win32_loopback.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <sddl.h>

#include <vector>

namespace zelvora::test {

std::optional<LoopbackConnection> connect_loopback(platform::LoopbackAddress address, std::string& problem,
                                                   bool& address_missing) {
  // Cleared first, so that it is true only when listening failed for want of the address, not
  // after a later failure.
  address_missing = false;
  LoopbackConnection connection;
  auto opened = platform::open_loopback_listener(address, 0, 4);
  if (auto* error = std::get_if<platform::OsError>(&opened)) {
    address_missing = platform::is_address_unavailable(*error);
    problem = "cannot listen: " + platform::describe_os_error(*error);
    return std::nullopt;
  }
  connection.listener = std::move(std::get<platform::UniqueSocket>(opened));
  // The client needs the address the listener really got, port included. sockaddr_storage has room
  // for IPv4 and IPv6, and the family read back picks the client's socket type.
  sockaddr_storage bound{};
  int length = sizeof bound;
  if (::getsockname(static_cast<SOCKET>(connection.listener.get()), reinterpret_cast<sockaddr*>(&bound), &length) !=
      0) {
    problem = "getsockname failed";
    return std::nullopt;
  }
  connection.client.reset(static_cast<platform::NativeSocket>(::socket(bound.ss_family, SOCK_STREAM, IPPROTO_TCP)));
  if (!connection.client.valid() ||
      ::connect(static_cast<SOCKET>(connection.client.get()), reinterpret_cast<sockaddr*>(&bound), length) != 0) {
    problem = "cannot connect: " + platform::describe_os_error({static_cast<std::uint32_t>(::WSAGetLastError())});
    return std::nullopt;
  }
  // The connection is in the backlog once connect returns; the listener is
  // non-blocking, so the accept is retried while the system hands it over.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // Up to 500 tries with 10 ms between them, so about 5 s before giving up.
    platform::AcceptResult result = platform::accept_connection(connection.listener.get());
    if (result.outcome == platform::AcceptOutcome::accepted) {
      connection.accepted = std::move(result.connection);
      // Zero turns non-blocking mode off; otherwise the recv in send_and_receive_byte could fail
      // before the byte has arrived.
      u_long blocking = 0;
      ::ioctlsocket(static_cast<SOCKET>(connection.accepted.get()), static_cast<long>(FIONBIO), &blocking);
      return connection;
    }
    // Only would_block is worth another try; any other outcome ends the loop and is reported
    // below.
    if (result.outcome != platform::AcceptOutcome::would_block) break;
    ::Sleep(10);
  }
  problem = "the connection was not accepted";
  return std::nullopt;
}

bool send_and_receive_byte(LoopbackConnection& connection) {
  char byte = 'x';
  // The send comes first and && skips the recv when it fails, as a blocking read would then wait
  // for a byte that never comes.
  return ::send(static_cast<SOCKET>(connection.client.get()), &byte, 1, 0) == 1 &&
         ::recv(static_cast<SOCKET>(connection.accepted.get()), &byte, 1, 0) == 1;
}

std::string own_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // The first query has no buffer and is expected to fail, leaving the needed size here; if it
  // stays 0, the second query is skipped.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  std::string text;
  LPSTR sid = nullptr;
  // The Sid pointer leads into the same buffer, so `user` has to outlive the conversion.
  if (size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
      ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
    // The system allocated this string, so it is copied before LocalFree releases it.
    text = sid;
    ::LocalFree(sid);
  }
  ::CloseHandle(token);
  // Empty when a query or the conversion failed.
  return text;
}

}  // namespace zelvora::test
