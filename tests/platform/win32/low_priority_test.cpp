// Long work below normal priority on Windows: the calling thread is lowered
// for the work and raised again afterwards, even when the work throws.

#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/system.hpp"

namespace zelvora {
namespace {

TEST(LowPriority, WorkRunsBelowNormalAndTheCallerIsRestored) {
  const int before = ::GetThreadPriority(::GetCurrentThread());
  int during = before;
  platform::run_at_low_priority([&during] { during = ::GetThreadPriority(::GetCurrentThread()); });
  EXPECT_EQ(during, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), before);

  EXPECT_THROW(platform::run_at_low_priority([] { throw std::runtime_error("work failed"); }), std::runtime_error);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), before);
}

}  // namespace
}  // namespace zelvora
