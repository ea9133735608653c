#pragma once
// Which process holds the service's port when it is not the service: the
// rule over the listener table, apart from the table's read so that it can
// be tried on rows made up.
// Thread safety: pure.

#include <cstdint>
#include <optional>
#include <vector>

#include "ctl/service_address.hpp"
#include "platform/win32/tcp_table.hpp"

namespace zelvora::ctl {

// The PID of the first listener that serves `address` (its port, and its
// host's address or any address; a host name or an address of the other
// family matches every listener of the port) and is not the process `service` that the service manager names
// (nullopt: the service is not running, so every such listener is
// foreign). A listener whose process the table leaves 0 cannot be told
// apart and is passed over: Windows never shows it for a listening socket,
// and Wine shows it for every socket its process has not used itself. The
// System process (4) is foreign: the service never listens through it.
std::optional<std::uint32_t> foreign_listener_process(const std::vector<platform::win32::TcpTableRow>& listeners,
                                                      const ServiceAddress& address,
                                                      std::optional<std::uint32_t> service);

}  // namespace zelvora::ctl
