// zelvoractl on Linux: arguments as given, the working directory from
// getcwd, the service's account (the unit's: root), and the owner of the
// socket listening at the service's address, from socket diagnostics.

#include "ctl/local_system.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <variant>

#include "platform/caller.hpp"
#include "platform/linux/socket_diag.hpp"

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

// The account the installed unit runs the service as.
constexpr std::uint32_t SERVICE_UID = 0;

// Whether a listener's local address serves `host` (an address, or a name
// such as localhost: any loopback or wildcard address).
bool listens_for(const platform::TcpSocketRecord& listener, const std::string& host) {
  std::array<std::uint8_t, 16> wanted{};
  if (::inet_pton(listener.id.family, host.c_str(), wanted.data()) != 1) return true;
  const std::array<std::uint8_t, 16> any{};
  return listener.id.local_address == wanted || listener.id.local_address == any;
}

// The process that holds the socket with `inode`, when this caller may see
// it (its own processes, or every process as root).
std::optional<long> process_holding(std::uint32_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec).string() == wanted) return std::stol(name);
    }
  }
  return std::nullopt;
}

std::string account_of(std::uint32_t uid) {
  platform::Caller caller;
  caller.known = true;
  caller.uid = uid;
  return platform::describe_caller(caller, platform::account_name(caller));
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

std::string service_account(const ServiceAddress&) { return std::to_string(SERVICE_UID); }

std::optional<std::string> foreign_listener(const ServiceAddress& address) {
  for (const int family : {AF_INET, AF_INET6}) {
    auto listed = platform::list_tcp_listeners(family);
    // Without socket diagnostics nothing can be told; the call goes ahead.
    if (!std::holds_alternative<std::vector<platform::TcpSocketRecord>>(listed)) continue;
    for (const auto& listener : std::get<std::vector<platform::TcpSocketRecord>>(listed)) {
      if (listener.id.local_port != address.port || !listens_for(listener, address.host)) continue;
      if (listener.uid == 0 || listener.uid == SERVICE_UID) continue;
      std::string holder = account_of(listener.uid);
      if (const std::optional<long> pid = process_holding(listener.inode)) holder += ", PID " + std::to_string(*pid);
      return holder;
    }
  }
  return std::nullopt;
}

}  // namespace zelvora::ctl
