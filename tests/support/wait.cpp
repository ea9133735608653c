/*
 * Polls a condition every 5 ms against a steady-clock deadline, testing it before the clock so
 * that a zero limit still tries once.
 */
#include "support/wait.hpp"

#include <thread>

namespace zelvora::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds POLL_INTERVAL{5};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return true;
}

}  // namespace zelvora::test
