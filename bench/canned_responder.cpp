// zelvora-canned-responder: the floor of the control API benchmark, a peer
// for bench/control_api that is never installed. Each of its ports answers
// every request with one canned reply, built at start from a file's bytes:
// HTTP/1.1 (keep-alive, or close when the request asks for it) and h2c with
// prior knowledge (each HEADERS frame gets the canned HEADERS and DATA
// frames). epoll and nothing else: no parsing beyond finding where a request
// or frame ends, no timers, no flow control (the load tools open wide
// windows), no limits.
//   zelvora-canned-responder PORT FILE [PORT FILE]...
// One thread per logical processor, each with its own epoll and its own
// SO_REUSEPORT listener on every port. Serves until killed.
// Thread safety: the threads share only the canned replies, immutable once
// built; each connection belongs to the thread that accepted it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view SETTINGS{"\0\0\0\4\0\0\0\0\0", 9};
constexpr std::string_view SETTINGS_ACK{"\0\0\0\4\1\0\0\0\0", 9};
constexpr std::size_t FRAME_HEAD = 9;
enum FrameType : std::uint8_t { DATA = 0, HEADERS = 1, SETTINGS_FRAME = 4, PING = 6, GOAWAY = 7 };
constexpr std::uint8_t ACK = 1, END_STREAM = 1, END_HEADERS = 4;

std::string frame_head(std::size_t length, std::uint8_t type, std::uint8_t flags) {
  return {static_cast<char>(length >> 16),
          static_cast<char>(length >> 8),
          static_cast<char>(length),
          static_cast<char>(type),
          static_cast<char>(flags),
          '\0',
          '\0',
          '\0',
          '\0'};
}

// The replies of one port, made once.
struct Canned {
  std::string h1_keep_alive;
  std::string h1_close;
  std::string h2;  // HEADERS and DATA frames, their stream ids left zero
  std::size_t data_frame_at = 0;

  explicit Canned(const std::string& body) {
    const std::string type = "text/plain; charset=utf-8";
    const std::string length = std::to_string(body.size());
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + length + "\r\n";
    h1_keep_alive = head + "\r\n" + body;
    h1_close = head + "Connection: close\r\n\r\n" + body;
    // :status 200 (static entry 8), then content-type (31) and
    // content-length (28) as literals that the client does not index.
    std::string block = "\x88\x0f\x10";
    block += static_cast<char>(type.size());
    block += type + "\x0f\x0d";
    block += static_cast<char>(length.size());
    block += length;
    h2 = frame_head(block.size(), HEADERS, END_HEADERS) + block;
    data_frame_at = h2.size();
    h2 += frame_head(body.size(), DATA, END_STREAM) + body;
  }
};

// What epoll reports on: a listener or a connection.
struct Watched {
  int fd;
  const Canned& canned;
  bool listener;
  Watched(int fd_, const Canned& canned_, bool listener_) : fd(fd_), canned(canned_), listener(listener_) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() { ::close(fd); }
};

struct Connection : Watched {
  enum class Protocol { unknown, h1, h2 } protocol = Protocol::unknown;
  std::string in;   // the start of a request or frame not yet complete
  std::string out;  // what the socket did not take yet
  bool closing = false;
  using Watched::Watched;
};

bool asks_to_close(std::string_view head) {
  constexpr std::string_view CLOSE = "\nconnection: close";
  return std::search(head.begin(), head.end(), CLOSE.begin(), CLOSE.end(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }) != head.end();
}

std::uint32_t read24(std::string_view bytes) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 | static_cast<unsigned char>(bytes[2]);
}

// Appends the replies to the complete requests or frames at the start of
// `input` to `out`; returns how many bytes of `input` were used.
std::size_t answer(Connection& c, std::string_view input, std::string& out) {
  std::size_t used = 0;
  if (c.protocol == Connection::Protocol::unknown) {
    if (input.size() < PREFACE.size() && PREFACE.starts_with(input)) return 0;
    c.protocol = input.starts_with(PREFACE) ? Connection::Protocol::h2 : Connection::Protocol::h1;
    if (c.protocol == Connection::Protocol::h2) {
      used = PREFACE.size();
      out += SETTINGS;
    }
  }
  while (!c.closing) {
    const std::string_view rest = input.substr(used);
    if (c.protocol == Connection::Protocol::h1) {
      const std::size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) break;
      c.closing = asks_to_close(rest.substr(0, end));
      out += c.closing ? c.canned.h1_close : c.canned.h1_keep_alive;
      used += end + 4;
      continue;
    }
    if (rest.size() < FRAME_HEAD || rest.size() < FRAME_HEAD + read24(rest)) break;
    const std::size_t length = read24(rest);
    const auto type = static_cast<std::uint8_t>(rest[3]);
    const auto flags = static_cast<std::uint8_t>(rest[4]);
    if (type == HEADERS) {
      const std::size_t at = out.size();
      out += c.canned.h2;
      for (std::size_t i = 5; i < FRAME_HEAD; ++i) {
        out[at + i] = rest[i];
        out[at + c.canned.data_frame_at + i] = rest[i];
      }
    } else if (type == SETTINGS_FRAME && (flags & ACK) == 0) {
      out += SETTINGS_ACK;
    } else if (type == PING && (flags & ACK) == 0) {
      out += frame_head(length, PING, ACK);
      out += rest.substr(FRAME_HEAD, length);
    } else if (type == GOAWAY) {
      c.closing = true;
    }
    used += FRAME_HEAD + length;
  }
  return used;
}

class Loop {
 public:
  explicit Loop(const std::vector<std::pair<std::uint16_t, Canned>>& ports) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (const auto& [port, canned] : ports) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("listen");
        std::exit(1);
      }
      watch(new Watched(fd, canned, true), EPOLLIN);  // lives as long as the process
    }
  }

  [[noreturn]] void run() {
    std::array<epoll_event, 256> events{};
    for (;;) {
      const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < count; ++i) {
        auto* watched = static_cast<Watched*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (watched->listener) {
          accept_all(*watched);
          continue;
        }
        auto& c = static_cast<Connection&>(*watched);
        const bool readable = (events[static_cast<std::size_t>(i)].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
        const bool done = readable ? on_readable(c) : on_writable(c);
        if (done) delete &c;
      }
    }
  }

 private:
  void watch(Watched* watched, std::uint32_t events, int operation = EPOLL_CTL_ADD) const {
    epoll_event event{};
    event.events = events;
    event.data.ptr = watched;
    ::epoll_ctl(epoll_, operation, watched->fd, &event);
  }

  void accept_all(Watched& listener) const {
    for (;;) {
      const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      watch(new Connection(fd, listener.canned, false), EPOLLIN);
    }
  }

  // Reads once and answers what is complete; true when the connection is done.
  bool on_readable(Connection& c) {
    const ssize_t got = ::read(c.fd, buffer_.data(), buffer_.size());
    if (got == 0 || (got < 0 && errno != EAGAIN)) return true;
    if (got < 0) return false;
    std::string_view input(buffer_.data(), static_cast<std::size_t>(got));
    if (!c.in.empty()) input = c.in.append(input);
    reply_.clear();
    const std::size_t used = answer(c, input, reply_);
    std::string rest(input.substr(used));  // usually empty: an idle connection keeps no memory
    c.in.swap(rest);
    if (!c.out.empty()) {
      c.out += reply_;  // EPOLLOUT is asked for already
      return false;
    }
    if (reply_.empty()) return c.closing;
    const ssize_t sent = ::send(c.fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) return true;
    const auto taken = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
    if (taken == reply_.size()) return c.closing;
    c.out = reply_.substr(taken);
    watch(&c, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    return false;
  }

  // Writes what the socket did not take before; true when the connection is done.
  bool on_writable(Connection& c) const {
    const ssize_t sent = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) return true;
    if (sent > 0) c.out.erase(0, static_cast<std::size_t>(sent));
    if (!c.out.empty()) return false;
    std::string().swap(c.out);
    watch(&c, EPOLLIN, EPOLL_CTL_MOD);
    return c.closing;
  }

  int epoll_;
  std::array<char, 65536> buffer_{};
  std::string reply_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fputs("usage: zelvora-canned-responder PORT FILE [PORT FILE]...\n", stderr);
    return 2;
  }
  std::vector<std::pair<std::uint16_t, Canned>> ports;
  for (int i = 1; i < argc; i += 2) {
    std::ifstream file(argv[i + 1], std::ios::binary);
    const std::string body{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file.good() && !file.eof()) {
      std::perror(argv[i + 1]);
      return 1;
    }
    ports.emplace_back(static_cast<std::uint16_t>(std::strtoul(argv[i], nullptr, 10)), Canned(body));
  }
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < std::max(1U, std::thread::hardware_concurrency()); ++i) {
    threads.emplace_back([&ports] { Loop(ports).run(); });
  }
  Loop(ports).run();
}
