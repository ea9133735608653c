// Parsing of "HOST:PORT".

#include "ctl/service_address.hpp"

namespace zelvora::ctl {

// Converts between the text of an address and its host and port. Parsing strips the brackets and
// text() puts them back around a host that contains a colon, so "[::1]:47890" becomes host "::1"
// with port 47890 and prints as it was.
std::string ServiceAddress::text() const {
  const bool bracketed = host.find(':') != std::string::npos;
  return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ServiceAddress> parse_service_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    // The split is at the last colon, so "::1:47890" would leave the host "::1"; it is rejected as
    // ambiguous.
    return std::nullopt;
  }
  // Five digits at most keep the number below 100000, so the sum cannot overflow before the range
  // check.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned number = 0;
  for (const char digit : port) {
    if (digit < '0' || digit > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(digit - '0');
  }
  if (number == 0 || number > 65535) return std::nullopt;
  return ServiceAddress{std::string(host), static_cast<std::uint16_t>(number)};
}

}  // namespace zelvora::ctl
