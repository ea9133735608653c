#pragma once
// TCP on 127.0.0.1 for the Linux tests: connecting to a port, and holding a
// port so that nothing else can listen on it.
// Thread safety: each object belongs to the test that made it.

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

}  // namespace zelvora::test
