#pragma once
// How a child ended, and noticing it without waiting.
//
// Thread safety: every function may be called from any thread at any time.

#include <cstdint>
#include <optional>

#include "platform/handle.hpp"

namespace zelvora::platform {

// The end of a process. A process this one did not start (one taken over
// after a restart) ends unseen: neither field is known.
struct ProcessEnd {
  std::optional<std::int64_t> exit_code;  // set when it exited (Windows: always, when known)
  std::optional<int> signal;              // Linux: set when a signal ended it

  friend bool operator==(const ProcessEnd&, const ProcessEnd&) = default;
};

// When the process behind `process` has ended: reaps it (Linux, if it is
// this process's child) and says how it ended. nullopt while it runs.
std::optional<ProcessEnd> reap_if_ended(NativeHandle process) noexcept;

}  // namespace zelvora::platform
