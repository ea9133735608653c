#pragma once
// systemd's notify protocol, the one status report the service makes: a
// datagram "READY=1" sent to the Unix socket that NOTIFY_SOCKET names.
//
// The datagram is written directly rather than through libsystemd's
// sd_notify: the protocol is one sendto() on a datagram socket, and doing it
// here keeps libsystemd out of the build, the tests and the Windows port.
//
// Thread safety: values only; the functions share no state.

#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.hpp"
#include "service/control.hpp"

namespace zelvora::service {

// The service manager's notify socket. `name` is what goes into sun_path: an
// absolute file-system path, or an abstract name that starts with a NUL byte
// (written "@name" in NOTIFY_SOCKET).
struct NotifyAddress {
  std::string name;

  friend bool operator==(const NotifyAddress&, const NotifyAddress&) = default;
};

// Parses the value of NOTIFY_SOCKET. nullopt when it is empty, neither an
// absolute path nor an "@" abstract name, or too long for a Unix socket address.
std::optional<NotifyAddress> parse_notify_address(std::string_view value);

// Sends `message` as one datagram to `address` from a fresh socket that is
// closed again before returning. nullopt on success.
std::optional<ServiceControlError> send_notification(const NotifyAddress& address, std::string_view message);

// The same with `descriptor` attached (SCM_RIGHTS), as systemd's descriptor
// store takes them: message "FDSTORE=1\nFDNAME=<name>".
std::optional<ServiceControlError> send_notification_with_descriptor(const NotifyAddress& address,
                                                                     std::string_view message,
                                                                     platform::NativeHandle descriptor);

}  // namespace zelvora::service
