// Processor count for sizing the runtime's worker pool, and taking a
// variable out of the environment.

#include <unistd.h>

#include <cstdlib>

#include "platform/system.hpp"

namespace zelvora::platform {

unsigned logical_processor_count() noexcept {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1U;
}

std::optional<std::string> take_environment_variable(const char* name) {
  const char* value = std::getenv(name);
  std::optional<std::string> taken;
  if (value != nullptr) taken = value;
  ::unsetenv(name);
  return taken;
}

}  // namespace zelvora::platform
