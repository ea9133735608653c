#pragma once
// Where the service listens, as "HOST:PORT".
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvora::ctl {

inline constexpr std::string_view DEFAULT_ADDRESS = "127.0.0.1:47890";
// The environment variable that overrides the default address.
inline constexpr const char* ADDRESS_VARIABLE = "ZELVORA_ADDRESS";

struct ServiceAddress {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  std::uint16_t port = 0;

  // "HOST:PORT", with brackets around an IPv6 host.
  std::string text() const;
};

// "127.0.0.1:47890", "localhost:47890", "[::1]:47890". nullopt for a missing
// or empty host, a missing port, a port outside 1 to 65535, or an IPv6
// address without brackets.
std::optional<ServiceAddress> parse_service_address(std::string_view text);

}  // namespace zelvora::ctl
