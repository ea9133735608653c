// Which passed descriptors are served as control listeners: real sockets of
// every wrong kind, each refused with a text that names it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "service/linux/passed_listeners.hpp"
#include "support/loopback.hpp"

namespace zelvora::service {
namespace {

using platform::LoopbackAddress;

// test::bound_socket, owned.
platform::UniqueHandle bound_socket(const char* address, std::uint16_t port, bool listen = true,
                                    int type = SOCK_STREAM) {
  // A negative result becomes an empty handle, so callers can test valid() instead of a number.
  const int fd = test::bound_socket(address, port, type, listen);
  return fd < 0 ? platform::UniqueHandle{} : platform::UniqueHandle{fd};
}

std::uint16_t free_port() {
  // Port 0 lets the kernel choose a free one, which getsockname then reads back. The handle closes
  // on return, and that leaves the port for the rows to bind.
  platform::UniqueHandle fd = bound_socket("127.0.0.1", 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(static_cast<int>(fd.get()), reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// The temporary handle closes at once; being able to bind ::1 at all is the answer.
bool has_ipv6_loopback() { return bound_socket("::1", 0).valid(); }

TEST(PassedListeners, AreCheckedBeforeTheyAreServed) {
  const std::uint16_t port = free_port();
  const std::string p = std::to_string(port);
  const std::string not_ours = ", not on 127.0.0.1:" + p + " or [::1]:" + p;
  struct Case {
    std::string what;
    bool needs_ipv6;
    // A function and not a finished list, because most rows bind the same port: the sockets must
    // not exist until their row runs, and a skipped row must not make its own.
    std::function<std::vector<PassedDescriptor>()> passed;
    // The addresses served and the names passed on, or the error text.
    std::variant<std::pair<std::vector<LoopbackAddress>, std::vector<std::string>>, std::string> expected;
  };
  const auto control = [](platform::UniqueHandle fd) { return PassedDescriptor{std::move(fd), "control"}; };
  const auto pipe_end = [] {
    int ends[2];
    // EXPECT and not ASSERT, since ASSERT returns without a value and would not compile in a
    // lambda that returns a handle.
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    return platform::UniqueHandle{ends[0]};
  };
  const auto unix_socket = [] { return platform::UniqueHandle{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)}; };
  using Served = std::pair<std::vector<LoopbackAddress>, std::vector<std::string>>;
  const std::vector<Case> cases = {
      {"none", false, [] { return std::vector<PassedDescriptor>{}; }, Served{}},
      {"127.0.0.1", false,
       [&] {
         std::vector<PassedDescriptor> v;
         v.push_back(control(bound_socket("127.0.0.1", port)));
         return v;
       },
       Served{{LoopbackAddress::ipv4}, {}}},
      {"both, and stored descriptors of other names", true,
       [&] {
         std::vector<PassedDescriptor> v;
         v.push_back({pipe_end(), "child-stderr"});
         v.push_back(control(bound_socket("::1", port)));
         v.push_back(control(bound_socket("127.0.0.1", port)));
         // The same kind of socket is refused further down when it is named control. Under another
         // name its address is not judged and it is handed on.
         v.push_back({bound_socket("127.0.0.2", port), "other"});
         return v;
       },
       Served{{LoopbackAddress::ipv6, LoopbackAddress::ipv4}, {"child-stderr", "other"}}},
      {"a pipe", false,
       [&] {
         std::vector<PassedDescriptor> v;
         v.push_back(control(pipe_end()));
         return v;
       },
       std::string("is not a socket")},
      {"UDP", false,
       [&] {
         std::vector<PassedDescriptor> v;
         v.push_back(control(bound_socket("127.0.0.1", port, false, SOCK_DGRAM)));
         return v;
       },
       std::string("is not a TCP socket")},
      {"a Unix socket", false,
       [&] {
         std::vector<PassedDescriptor> v;
         v.push_back(control(unix_socket()));
         return v;
       },
       std::string("is not a TCP socket")},
      {"bound, not listening", false,
       [&] {
         std::vector<PassedDescriptor> v;
         v.push_back(control(bound_socket("127.0.0.1", port, false)));
         return v;
       },
       std::string("is not listening")},
      {"another loopback address", false,
       [&] {
         std::vector<PassedDescriptor> v;
         v.push_back(control(bound_socket("127.0.0.1", port)));
         // The listener before it is a good one, yet the whole set is refused: one bad control
         // socket is enough.
         v.push_back(control(bound_socket("127.0.0.2", port)));
         return v;
       },
       "listens on 127.0.0.2:" + p + not_ours},
      {"any address", false,
       [&] {
         std::vector<PassedDescriptor> v;
         v.push_back(control(bound_socket("0.0.0.0", port)));
         return v;
       },
       "listens on 0.0.0.0:" + p + not_ours},
      {"another port", false,
       [&] {
         std::vector<PassedDescriptor> v;
         // Adding 1 to 65535 would wrap to 0 in 16 bits, and port 0 means whichever port the
         // kernel picks, so 1024 stands in. The expected text repeats the same choice.
         v.push_back(control(bound_socket("127.0.0.1", static_cast<std::uint16_t>(port == 65535 ? 1024 : port + 1))));
         return v;
       },
       "listens on 127.0.0.1:" + std::to_string(port == 65535 ? 1024 : port + 1) + not_ours},
      {"the same address twice", false,
       [&] {
         std::vector<PassedDescriptor> v;
         v.push_back(control(bound_socket("127.0.0.1", port)));
         // A second bind to an address that is already being listened on would fail, so the
         // duplicate is a copy of the first descriptor, referring to the same socket.
         v.push_back(control(platform::UniqueHandle{::fcntl(static_cast<int>(v[0].fd.get()), F_DUPFD_CLOEXEC, 3)}));
         return v;
       },
       "is a second listener on 127.0.0.1:" + p},
  };
  const bool ipv6 = has_ipv6_loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_ipv6 && !ipv6) continue;  // no ::1 on this machine: the IPv4 rows alone
    std::vector<PassedDescriptor> passed = c.passed();
    // Without this stop, a socket that could not be made would look like one that was refused.
    for (const PassedDescriptor& d : passed) ASSERT_TRUE(d.fd.valid()) << "the case's socket could not be made";
    // The number is noted before the list is moved away, for the closing check below. In each
    // refused row the last descriptor is the offending one, and the empty list, which gives -1, is
    // not a refused row.
    const int last_fd = passed.empty() ? -1 : static_cast<int>(passed.back().fd.get());
    auto checked = check_passed_listeners(std::move(passed), port);
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(checked));
      const std::string& text = std::get<std::string>(checked);
      // The descriptor's number differs from run to run, so the text is matched by its start, the
      // quoted name and its ending.
      EXPECT_TRUE(text.starts_with("descriptor ") && text.find("(\"control\") ") != std::string::npos) << text;
      EXPECT_TRUE(text.ends_with(*error)) << text;
      // F_GETFD fails once the number is closed. The check has to come before anything else opens
      // a descriptor, which could be given the same number.
      EXPECT_EQ(::fcntl(last_fd, F_GETFD), -1) << "refused descriptors are closed";
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PassedListeners>(checked)) << std::get<std::string>(checked);
    const auto& [addresses, others] = std::get<Served>(c.expected);
    const PassedListeners& result = std::get<PassedListeners>(checked);
    // The loop below indexes both lists with one counter, so a difference in length has to end the
    // test here.
    ASSERT_EQ(result.listeners.size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      EXPECT_EQ(result.listeners[i].address, addresses[i]);
      const int fd = static_cast<int>(result.listeners[i].socket.get());
      EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << "the accept loop needs a non-blocking listener";
    }
    std::vector<std::string> other_names;
    for (const PassedDescriptor& d : result.others) other_names.push_back(d.name);
    EXPECT_EQ(other_names, others);
  }
}

}  // namespace
}  // namespace zelvora::service
