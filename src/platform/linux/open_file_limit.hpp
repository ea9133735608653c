#pragma once
// The open-file limit (RLIMIT_NOFILE) this process started with. The service
// raises its own soft limit to hold thousands of connections
// (raise_open_file_limit); a program it launches gets the limit the service
// was given, as if the service manager had started it: a program that still
// uses select() cannot handle descriptors past 1023.
// Thread safety: callable from any thread.

#include <cstdint>
#include <optional>

namespace zelvora::platform::posix {

struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Remembers `limit` as the one this process started with, unless one was
// remembered before: called just before the limit is first raised.
void remember_startup_open_file_limit(OpenFileLimit limit) noexcept;

// The startup limit with the current hard limit (never above it); nullopt
// when the limit was never raised, and a child then inherits the current one.
std::optional<OpenFileLimit> startup_open_file_limit() noexcept;

}  // namespace zelvora::platform::posix
