// Taking the descriptors systemd passed (rules in passed_descriptors.hpp).
// Thread safety: see the header; take_passed_descriptors runs before any
// other thread exists.

#include "service/linux/passed_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <utility>

namespace zelvora::service {
namespace {

// A plain decimal number: digits only, no sign, no spaces; nullopt otherwise
// or when it does not fit.
std::optional<long long> plain_decimal(std::string_view text) {
  // The digit check comes first because from_chars alone would accept "-5" and would stop quietly
  // after the 12 of "12x". Empty text is refused here too, so a variable set to nothing is not a
  // number.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A run of digits too long for long long sets error, so it ends as nullopt and never as a
  // wrapped value.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at each colon and keeps empty pieces: "a:b" gives a and b, "a:" gives a and an empty
// name, which the caller refuses. Empty text gives no names rather than one empty name, so an
// empty LISTEN_FDNAMES agrees with a count of 0.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  if (text.empty()) return names;
  for (;;) {
    const std::size_t colon = text.find(':');
    names.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return names;
    text.remove_prefix(colon + 1);
  }
}

// Copies the value, because the caller unsets the variable before the text is used. A variable set
// to nothing stays distinct from one that is not set.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

std::variant<std::vector<std::string>, std::string> parse_passed_descriptor_variables(
    const PassedDescriptorVariables& variables, pid_t self) {
  if (!variables.listen_pid) return std::vector<std::string>{};
  const std::optional<long long> pid = plain_decimal(*variables.listen_pid);
  if (!pid || *pid <= 0) {
    return "LISTEN_PID is not a process ID (\"" + *variables.listen_pid + "\")";
  }
  // LISTEN_FDS is looked at only after the process ID matches, so a malformed count meant for
  // another process is no error here.
  if (*pid != self || !variables.listen_fds) return std::vector<std::string>{};

  const std::optional<long long> count = plain_decimal(*variables.listen_fds);
  if (!count) return "LISTEN_FDS is not a count of descriptors (\"" + *variables.listen_fds + "\")";
  // The bound keeps FIRST_PASSED_DESCRIPTOR plus any index within int: the largest accepted count,
  // INT_MAX - 3, ends at descriptor INT_MAX - 1.
  if (*count > INT_MAX - FIRST_PASSED_DESCRIPTOR) {
    return "LISTEN_FDS counts more descriptors than a process can have (" + *variables.listen_fds + ")";
  }
  const auto size = static_cast<std::size_t>(*count);

  if (!variables.listen_fdnames) return std::vector<std::string>(size, "unknown");
  std::vector<std::string> names = split_names(*variables.listen_fdnames);
  if (names.size() != size) {
    return "LISTEN_FDNAMES holds " + std::to_string(names.size()) + " names for the " + std::to_string(size) +
           " descriptors of LISTEN_FDS (\"" + *variables.listen_fdnames + "\")";
  }
  // A matching count does not rule out empty names: "a::b" splits into three and passes for
  // LISTEN_FDS=3, then fails here.
  for (const std::string& name : names) {
    if (name.empty()) return "LISTEN_FDNAMES has an empty name (\"" + *variables.listen_fdnames + "\")";
  }
  return names;
}

std::variant<std::vector<PassedDescriptor>, std::string> take_passed_descriptors() {
  const PassedDescriptorVariables variables{variable("LISTEN_PID"), variable("LISTEN_FDS"), variable("LISTEN_FDNAMES")};
  // Neither the launched program nor a later look must take these for its own.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");

  // Parsing works on the copies after the variables are gone, so an error return leaves the
  // environment just as clean as a success.
  auto parsed = parse_passed_descriptor_variables(variables, ::getpid());
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  std::vector<std::string>& names = std::get<std::vector<std::string>>(parsed);

  std::vector<PassedDescriptor> taken;
  taken.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int fd = FIRST_PASSED_DESCRIPTOR + static_cast<int>(i);
    // One call answers two questions: it fails when the descriptor is not open, and otherwise
    // gives the flags needed below.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) {
      return "LISTEN_FDS counts descriptor " + std::to_string(fd) + " (\"" + names[i] + "\"), which is not open";
    }
    // Owned from here on, so an error below closes it with the others.
    taken.push_back(PassedDescriptor{platform::UniqueHandle{fd}, std::move(names[i])});
    if ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      // The name is read from taken because names[i] was moved from above.
      return "descriptor " + std::to_string(fd) + " (\"" + taken.back().name + "\") cannot be made close-on-exec";
    }
  }
  return taken;
}

}  // namespace zelvora::service
