// Processor count for sizing the runtime's worker pool.

#include <unistd.h>

#include "platform/system.hpp"

namespace zelvora::platform {

unsigned logical_processor_count() noexcept {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1U;
}

}  // namespace zelvora::platform
