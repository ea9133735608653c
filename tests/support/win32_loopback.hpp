#pragma once
// A loopback TCP connection within the test process, for the Windows tests
// of who a caller is: a listener, a client connected to it, and the
// server's end, accepted (made blocking).
// Thread safety: each object belongs to the test that made it.

#include <optional>
#include <string>

#include "platform/socket.hpp"

namespace zelvora::test {

struct LoopbackConnection {
  platform::UniqueSocket listener;
  platform::UniqueSocket client;
  platform::UniqueSocket accepted;
};

// Connects a client to a fresh listener on `address` and accepts it; nullopt
// with `problem` set when that cannot be done (`address_missing` when the
// address does not exist on this machine).
std::optional<LoopbackConnection> connect_loopback(platform::LoopbackAddress address, std::string& problem,
                                                   bool& address_missing);

// The client sends one byte and the server's end reads it (blocking): the
// request a real client sends before it is identified. False on failure.
bool send_and_receive_byte(LoopbackConnection& connection);

// The SID ("S-1-5-...") of this process's own user.
std::string own_user_sid();

}  // namespace zelvora::test
