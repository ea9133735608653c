#pragma once
// A datagram socket the test binds in place of the journal's, and the
// entries it receives decoded into fields (both forms of the journal's
// native protocol).
// Thread safety: each object belongs to the test that made it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace zelvora::test {

// A bound datagram socket standing in for the journal's.
class TestJournal {
 public:
  explicit TestJournal(std::string path)
      : path_(std::move(path)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const timeval guard{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~TestJournal() { ::close(fd_); }
  TestJournal(const TestJournal&) = delete;
  TestJournal& operator=(const TestJournal&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next entry's fields, decoded from either form; empty when none
  // came within 10 s.
  std::map<std::string, std::string> receive() const {
    std::array<char, 65536> buffer;
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    std::map<std::string, std::string> fields;
    if (got <= 0) return fields;
    const std::string entry(buffer.data(), static_cast<std::size_t>(got));
    std::size_t at = 0;
    while (at < entry.size()) {
      const std::size_t line_end = entry.find('\n', at);
      const std::size_t equals = entry.find('=', at);
      if (equals != std::string::npos && equals < line_end) {
        fields[entry.substr(at, equals - at)] = entry.substr(equals + 1, line_end - equals - 1);
        at = line_end + 1;
        continue;
      }
      const std::string name = entry.substr(at, line_end - at);
      std::uint64_t length = 0;
      for (int i = 7; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char>(entry[line_end + 1 + static_cast<std::size_t>(i)]);
      fields[name] = entry.substr(line_end + 9, length);
      at = line_end + 9 + length + 1;
    }
    return fields;
  }

 private:
  std::string path_;
  int fd_;
  bool bound_ = false;
};

}  // namespace zelvora::test
