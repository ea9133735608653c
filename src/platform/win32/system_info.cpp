// Processor count for sizing the runtime's worker pool, and taking a
// variable out of the environment.

#include <windows.h>

#include <cstdlib>

#include "platform/system.hpp"

namespace zelvora::platform {

unsigned logical_processor_count() noexcept {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1U;
}

std::optional<std::string> take_environment_variable(const char* name) {
  const char* value = std::getenv(name);
  std::optional<std::string> taken;
  if (value != nullptr) taken = value;
  // Both the C runtime's copy and the process block that CreateProcess passes on.
  ::_putenv_s(name, "");
  ::SetEnvironmentVariableA(name, nullptr);
  return taken;
}

}  // namespace zelvora::platform
