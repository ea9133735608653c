#pragma once
// The one bounded wait of the tests: a hang guard, never a timing assertion.
// Thread safety: plain functions.

#include <chrono>
#include <functional>

namespace zelvora::test {

// How long a test waits for something that should happen before it calls it
// a hang.
inline constexpr std::chrono::seconds HANG_GUARD{30};

// Calls `condition` until it holds or `limit` passes. Returns whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = HANG_GUARD);

}  // namespace zelvora::test
