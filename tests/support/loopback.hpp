#pragma once
// TCP on 127.0.0.1 and ::1 for the Linux tests: connecting to a port,
// holding a port so that nothing else can listen on it, and sockets bound to
// an address given as text.
// Thread safety: each object belongs to the test that made it.

#include <sys/socket.h>

#include <cstdint>

namespace zelvora::test {

// A blocking connection to 127.0.0.1:`port` whose reads give up after a hang
// guard; -1 when nothing accepts. The caller closes it.
int connect_to_loopback(std::uint16_t port);

// A socket listening on 127.0.0.1:`port` while the object lives.
class TakenPort {
 public:
  explicit TakenPort(std::uint16_t port);
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  ~TakenPort();
  // False when the port could not be taken (errno says why).
  bool taken() const { return taken_; }

 private:
  int fd_;
  bool taken_ = false;
};

// The socket address of `address` (IPv4 or IPv6 text: "127.0.0.1", "::1")
// at `port`, written to `storage`; returns its length.
socklen_t socket_address(const char* address, std::uint16_t port, sockaddr_storage& storage);

// A blocking, close-on-exec socket of `type` bound to `address`:`port` (IPv6
// alone for an IPv6 address, SO_REUSEADDR as systemd and an impostor may
// set it), listening when `listen` and `type` is a stream; -1 with errno set
// when that cannot be done. The caller closes it.
int bound_socket(const char* address, std::uint16_t port, int type = SOCK_STREAM, bool listen = true);

}  // namespace zelvora::test
