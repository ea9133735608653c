#pragma once
// Loopback clients in a forked process of another account, for the tests of
// who the service takes a caller for. Dropping to another uid needs root.
// Thread safety: each object belongs to the test that made it.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zelvora::test {

inline constexpr uid_t NOBODY_UID = 65534;  // primary group nogroup (65534)
inline constexpr uid_t DAEMON_UID = 1;      // primary group daemon (1)

// What the client does once connected.
enum class ClientEnd {
  hold,   // stays connected until the object dies
  close,  // closes its socket at once (FIN) and ends
  reset,  // closes its socket with a reset (SO_LINGER 0) and ends
};

// A client of `uid` (and group `gid`) connected to `address`:`port`
// (family AF_INET or AF_INET6). The constructor returns once the client is
// connected and has done what `end` says.
class ClientAs {
 public:
  ClientAs(uid_t uid, gid_t gid, int family, std::uint16_t port, ClientEnd end);
  ~ClientAs();
  ClientAs(const ClientAs&) = delete;
  ClientAs& operator=(const ClientAs&) = delete;

  bool connected() const { return local_port_ != 0; }
  // The client's own port.
  std::uint16_t local_port() const { return local_port_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // closing it lets a holding client end
  std::uint16_t local_port_ = 0;
};

struct RawReply {
  int status = 0;  // 0: no reply
  std::string body;
};

// One HTTP/1.1 request (Connection: close) to 127.0.0.1:`port` from a
// process of `uid`/`gid`; a body is sent as application/json.
RawReply http1_request_as(uid_t uid, gid_t gid, std::uint16_t port, const std::string& method,
                          const std::string& target, const std::string& body = "");

}  // namespace zelvora::test
