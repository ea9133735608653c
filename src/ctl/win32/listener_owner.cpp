// The listener table's rule for the service's port (see listener_owner.hpp).
// Thread safety: pure.

#include "ctl/win32/listener_owner.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>

namespace zelvora::ctl {
namespace {

// The table's process for a socket no process is seen to hold.
constexpr std::uint32_t UNSEEN_PROCESS = 0;

bool listens_for(const platform::win32::TcpTableRow& listener, const std::string& host) {
  std::array<std::uint8_t, 16> wanted{};
  // A name (localhost), or an address of the other family, which a
  // dual-stack listener may still serve: it counts.
  if (::inet_pton(listener.endpoints.family, host.c_str(), wanted.data()) != 1) return true;
  const std::array<std::uint8_t, 16> any{};
  return listener.endpoints.local_address == wanted || listener.endpoints.local_address == any;
}

}  // namespace

std::optional<std::uint32_t> foreign_listener_process(const std::vector<platform::win32::TcpTableRow>& listeners,
                                                      const ServiceAddress& address,
                                                      std::optional<std::uint32_t> service) {
  for (const auto& listener : listeners) {
    if (listener.endpoints.local_port != address.port || !listens_for(listener, address.host)) continue;
    if (listener.pid == UNSEEN_PROCESS || (service && listener.pid == *service)) continue;
    return listener.pid;
  }
  return std::nullopt;
}

}  // namespace zelvora::ctl
