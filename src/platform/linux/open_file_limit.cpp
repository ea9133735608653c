// The open-file limit this process started with.
// Thread safety: one atomic value, written once.

#include "platform/linux/open_file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace zelvora::platform::posix {
namespace {

// The remembered soft limit; NOT_REMEMBERED until then. RLIM_INFINITY is a
// valid soft limit, so the marker is a value no kernel hands out: 0 would
// leave a process unable to open anything, and it could not have started.
constexpr std::uint64_t NOT_REMEMBERED = 0;

std::atomic<std::uint64_t>& remembered_soft() noexcept {
  static std::atomic<std::uint64_t> soft{NOT_REMEMBERED};
  return soft;
}

}  // namespace

void remember_startup_open_file_limit(OpenFileLimit limit) noexcept {
  std::uint64_t expected = NOT_REMEMBERED;
  remembered_soft().compare_exchange_strong(expected, limit.soft);
}

std::optional<OpenFileLimit> startup_open_file_limit() noexcept {
  const std::uint64_t soft = remembered_soft().load();
  if (soft == NOT_REMEMBERED) return std::nullopt;
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return std::nullopt;
  const std::uint64_t hard = current.rlim_max;
  return OpenFileLimit{std::min(soft, hard), hard};
}

}  // namespace zelvora::platform::posix
