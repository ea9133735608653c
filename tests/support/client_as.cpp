// Clients of other accounts in forked processes (see client_as.hpp). The
// forked child only makes system calls.

#include "support/client_as.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace zelvora::test {
namespace {

// The order matters: setuid comes last because leaving root takes away the right to change groups.
// The chain stops at the first failure, so true means that all three took effect.
bool become(uid_t uid, gid_t gid) { return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0; }

// A connected loopback socket of this process, or -1.
int connect_loopback(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The storage is large enough for either family, and zeroing it leaves the IPv6 flow and scope
  // fields at 0.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The socket was never bound explicitly, so the kernel chose its port on connecting and
// getsockname is the way to learn it. 0 stands for failure.
std::uint16_t own_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

}  // namespace

// Two pipes join the processes: `report` carries the port number from child to parent, and
// `release` carries no data, only the end of file that lets a holding child finish. If a pipe
// cannot be made, the port stays 0 and connected() is false.
ClientAs::ClientAs(uid_t uid, gid_t gid, int family, std::uint16_t port, ClientEnd end) {
  int report[2];
  int release[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    ::close(release[1]);
    // Stays 0 when the account change or the connection fails, and is sent all the same, so the
    // parent learns of the failure.
    std::uint16_t connected_port = 0;
    const int fd = become(uid, gid) ? connect_loopback(family, port) : -1;
    // The port has to be read before the socket is closed below.
    if (fd >= 0) connected_port = own_port(fd);
    if (fd >= 0 && end == ClientEnd::reset) {
      // Lingering switched on with a time of 0 makes close send a reset instead of a normal FIN.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (fd >= 0 && end != ClientEnd::hold) ::close(fd);
    // The report comes once the socket is closed, so the parent never looks too early.
    [[maybe_unused]] const ssize_t sent = ::write(report[1], &connected_port, sizeof connected_port);
    char ignored = 0;
    if (end == ClientEnd::hold) {
      // Blocks until the parent closes its write end. The child closed its own copy of that end
      // above; otherwise the pipe would stay open and this read would never return.
      [[maybe_unused]] const ssize_t got = ::read(release[0], &ignored, 1);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  release_ = release[1];
  // The parent has closed its write end, so a child that dies before reporting gives end of file
  // here, not a hang.
  if (pid_ > 0 && ::read(report[0], &local_port_, sizeof local_port_) != sizeof local_port_) local_port_ = 0;
  ::close(report[0]);
  if (end != ClientEnd::hold && pid_ > 0) {
    ::waitpid(pid_, nullptr, 0);
    // Already reaped, so the destructor must not wait for this id again.
    pid_ = -1;
  }
}

ClientAs::~ClientAs() {
  ::close(release_);
  // The wait must follow the close above: a holding child ends only once the release pipe is
  // closed, so waiting first would block forever.
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

RawReply http1_request_as(uid_t uid, gid_t gid, std::uint16_t port, const std::string& method,
                          const std::string& target, const std::string& body) {
  // The request is put together before the fork, because allocating memory in the child could
  // deadlock if another thread held the allocator's lock.
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\n";
  // A POST without a body still states a length of 0.
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = become(uid, gid) ? connect_loopback(AF_INET, port) : -1;
    // The exit codes tell the failing steps apart, but the parent discards them; a child that
    // fails here leaves an empty reply, hence status 0.
    if (fd < 0) ::_exit(3);
    // After 30 seconds without data the read fails and the loop ends, so the parent is not kept
    // waiting on a silent server.
    const timeval guard{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
    std::array<char, 4096> chunk;
    for (ssize_t got; (got = ::read(fd, chunk.data(), chunk.size())) > 0;) {
      if (::write(out[1], chunk.data(), static_cast<std::size_t>(got)) != got) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  std::array<char, 4096> chunk;
  // The pipe is drained before the child is waited for: a reply larger than the pipe's buffer
  // would otherwise block the child's write, and both would wait forever.
  for (ssize_t got; (got = ::read(out[0], chunk.data(), chunk.size())) > 0;) {
    reply.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return {};
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" yields "200"; the body starts after the
  // 4 characters of the blank line.
  return RawReply{std::stoi(reply.substr(9, 3)), reply.substr(head_end + 4)};
}

}  // namespace zelvora::test
