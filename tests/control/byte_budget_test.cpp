// The budget all connections share: charges up to the bound exactly, none
// past it, and every holder's charge given back when it lets go or goes.

#include <gtest/gtest.h>

#include <optional>

#include "control/byte_budget.hpp"

namespace zelvora::control {
namespace {

TEST(ByteBudget, ChargesUpToTheBoundAndNoFurther) {
  ByteBudget budget(1'000);
  EXPECT_TRUE(budget.charge(600));
  EXPECT_FALSE(budget.charge(401));
  EXPECT_EQ(budget.used(), 600u);  // a refused charge takes nothing
  EXPECT_TRUE(budget.charge(400));
  EXPECT_FALSE(budget.charge(1));
  budget.release(1'000);
  EXPECT_TRUE(budget.charge(1'000));
  // What was taken regardless may pass the bound; nothing more is charged then.
  budget.charge_taken(24);
  EXPECT_EQ(budget.used(), 1'024u);
  EXPECT_FALSE(budget.charge(1));
}

TEST(ChargedBytes, GrowsByTheDifferenceAndGivesAllBack) {
  ByteBudget budget(1'000);
  std::optional<ChargedBytes> first(std::in_place, budget);
  ChargedBytes second(budget);
  EXPECT_TRUE(first->grow_to(300));
  EXPECT_TRUE(first->grow_to(700));  // 400 more, not 700
  EXPECT_TRUE(first->grow_to(500));  // less than charged: nothing changes
  EXPECT_EQ(budget.used(), 700u);
  EXPECT_FALSE(second.grow_to(301));
  EXPECT_EQ(second.bytes(), 0u);
  EXPECT_TRUE(second.grow_to(300));
  second.grow_to_taken(310);
  EXPECT_EQ(budget.used(), 1'010u);

  second.release();
  EXPECT_EQ(budget.used(), 700u);
  first.reset();  // a holder that goes gives its charge back
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(second.grow_to(1'000));
}

}  // namespace
}  // namespace zelvora::control
