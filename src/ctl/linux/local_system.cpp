// zelvoractl on Linux: arguments as given, the working directory from
// getcwd, and the service's account read from the kernel's table of
// listening sockets.

#include "ctl/local_system.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace zelvora::ctl {
namespace {

std::string current_directory() {
  std::string directory(256, '\0');
  while (::getcwd(directory.data(), directory.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    directory.resize(directory.size() * 2);
  }
  directory.resize(directory.find('\0'));
  return directory;
}

// The uid that owns a socket listening on `port` in /proc/net/tcp or tcp6
// (local address and port in hex, state 0A for LISTEN), when its local
// address is `wanted_hex` or any address.
std::optional<std::string> listener_uid(const char* table, std::uint16_t port, const std::string& wanted_hex) {
  std::ifstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    const std::size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    const std::string host = local.substr(0, colon);
    if (wanted_hex.empty() || host == wanted_hex || host.find_first_not_of('0') == std::string::npos) return uid;
  }
  return std::nullopt;
}

// The kernel's hex form of an address: its bytes in memory order, printed
// 32 bits at a time as native-endian words.
std::string kernel_hex(const void* address, std::size_t bytes) {
  std::string hex;
  const auto* words = static_cast<const std::uint32_t*>(address);
  char word[9];
  for (std::size_t index = 0; index < bytes / 4; ++index) {
    std::snprintf(word, sizeof word, "%08X", words[index]);
    hex += word;
  }
  return hex;
}

}  // namespace

void prepare_standard_streams() {}

StreamKinds standard_stream_kinds() {
  const bool out = ::isatty(STDOUT_FILENO) == 1;
  const bool err = ::isatty(STDERR_FILENO) == 1;
  return {out, err, out, err};
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string absolute_path(std::string_view path) { return make_absolute(path, current_directory(), PathStyle::posix); }

std::string_view start_service_command() { return "systemctl start zelvora-helper"; }

std::string service_account(const ServiceAddress& address) {
  in_addr v4{};
  in6_addr v6{};
  std::optional<std::string> uid;
  if (::inet_pton(AF_INET, address.host.c_str(), &v4) == 1) {
    uid = listener_uid("/proc/net/tcp", address.port, kernel_hex(&v4, sizeof v4));
  } else if (::inet_pton(AF_INET6, address.host.c_str(), &v6) == 1) {
    uid = listener_uid("/proc/net/tcp6", address.port, kernel_hex(&v6, sizeof v6));
  } else {
    uid = listener_uid("/proc/net/tcp", address.port, "");
    if (!uid) uid = listener_uid("/proc/net/tcp6", address.port, "");
  }
  return uid.value_or("0");
}

}  // namespace zelvora::ctl
