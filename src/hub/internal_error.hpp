#pragma once
// Internal failures end the process at once.
// Thread safety: callable from any thread.

#include <string_view>

namespace zelvora {

// Writes `reason` and a line feed to standard error and aborts: no unwinding,
// no clean-up, no lock released. For broken invariants and resources the
// service cannot run without (a thread that cannot be created).
[[noreturn]] void end_process(std::string_view reason) noexcept;

}  // namespace zelvora
