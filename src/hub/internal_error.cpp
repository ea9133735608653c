// Ending the process on an internal failure.
// Thread safety: stateless; standard error writes are atomic per call.

#include "hub/internal_error.hpp"

#include <cstdio>
#include <cstdlib>

namespace zelvora {

void end_process(std::string_view reason) noexcept {
  std::fwrite(reason.data(), 1, reason.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zelvora
