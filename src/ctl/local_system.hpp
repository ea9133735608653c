#pragma once
// What zelvoractl needs from the system it runs on, one implementation per
// platform (linux/, win32/): its arguments and working directory, how to
// start the service, which account the service runs as, and what the caller
// can find out about a file.
// Thread safety: every function may be called from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/absolute_path.hpp"
#include "ctl/service_address.hpp"
#include "platform/trusted_location.hpp"

namespace zelvora::ctl {

// Sets the standard streams up for UTF-8 bytes written unchanged.
void prepare_standard_streams();

// Whether standard output and standard error are terminals, and whether
// each takes ANSI colour sequences (Windows: once virtual terminal
// processing could be turned on).
struct StreamKinds {
  bool out_terminal = false;
  bool err_terminal = false;
  bool out_colours = false;
  bool err_colours = false;
};
StreamKinds standard_stream_kinds();

// The arguments after the program's name, in UTF-8.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// `path` made absolute against this process's working directory.
std::string absolute_path(std::string_view path);

// The command that starts the installed service.
std::string_view start_service_command();

// The account the service behind `address` runs as (Linux: a uid in decimal;
// Windows: a SID). Linux: the installed unit's account (root), never that of
// whatever listens; Windows: the running service's process, found through
// the service manager, else LocalSystem.
std::string service_account(const ServiceAddress& address);

// What holds the port at `address` when it is not the service: on Linux a
// listening socket whose owner is neither root nor the service's account;
// on Windows a listener whose process is not the one the service manager
// names as the running service. The text names the owner's account and,
// when it can be found, the process ("uid 65534 (nobody), PID 4242";
// "S-1-5-21-... (HOST\alice), PID 4242", or "PID 4242" when the account
// cannot be read). nullopt when the listener is the service's or nothing
// listens there.
std::optional<std::string> foreign_listener(const ServiceAddress& address);

// What the caller finds about a file it means the service to launch.
struct FileFacts {
  enum class State { missing, cannot_open, not_regular, regular };
  State state = State::missing;
  // cannot_open: the system's error; not_regular: what it is ("a directory").
  std::string problem;
  // For a regular file: its location judged for `service_account`.
  std::optional<platform::LocationCheck> location;
  // For a regular file this caller can read: its SHA-256 in lower-case hex;
  // otherwise why it could not be read.
  std::optional<std::string> sha256;
  std::string read_problem;
};

// Looks at `path` (absolute) without side effects first: a FIFO or device is
// named, never opened for reading.
FileFacts inspect_file(const std::string& path, const std::string& service_account);

}  // namespace zelvora::ctl
