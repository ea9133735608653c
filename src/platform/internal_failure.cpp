// Ending the process on an internal failure.
// Thread safety: stateless; standard error writes are atomic per call.

#include <cstdio>

#include "platform/process.hpp"

namespace zelvora::platform {

void end_process_on_internal_failure(std::string_view reason) noexcept {
  std::fwrite(reason.data(), 1, reason.size(), stderr);
  std::fputc('\n', stderr);
  end_process(EXIT_INTERNAL_FAILURE);
}

}  // namespace zelvora::platform
