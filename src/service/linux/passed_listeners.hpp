#pragma once
// The control listeners among the descriptors systemd passed (the socket
// unit names them "control"), checked before they are served: each must be a
// listening TCP socket on 127.0.0.1 or ::1 at the control port, at most one
// per address.
//
// Thread safety: a pure function of its arguments and the descriptors'
// state; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/control_server.hpp"
#include "service/linux/passed_descriptors.hpp"

namespace zelvora::service {

// The name zelvora-helper.socket gives its listeners (FileDescriptorName=).
inline constexpr std::string_view CONTROL_DESCRIPTOR_NAME = "control";

struct PassedListeners {
  std::vector<control::ControlListener> listeners;  // non-blocking, ready to serve
  std::vector<PassedDescriptor> others;             // every other name, untouched
};

// Takes the descriptors named CONTROL_DESCRIPTOR_NAME as listeners for
// `port`, made non-blocking, and passes the others on. An error text naming
// the descriptor when one is not a socket, not TCP, not listening, bound to
// another address or port, or a second one for the same address; every
// descriptor is then closed.
std::variant<PassedListeners, std::string> check_passed_listeners(std::vector<PassedDescriptor> passed,
                                                                  std::uint16_t port);

// Whether ::1 is an address of this machine now. The socket unit binds
// [::1] even where it is not (FreeBind=), so a passed IPv6 listener may be
// one that no client can reach until IPv6 is switched on.
bool ipv6_loopback_configured();

}  // namespace zelvora::service
