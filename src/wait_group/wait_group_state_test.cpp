#include "wait_group/wait_group_state.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(WaitGroupState, ReachingZeroHandsOverWaitersInRegistrationOrder) {
  WaitGroupState<int> state;
  ASSERT_EQ(state.add(2).change, CountChange::counting);
  for (int w : {1, 2, 3}) {
    int waiter = w;
    ASSERT_FALSE(state.register_waiter(waiter));
  }
  EXPECT_EQ(state.done().change, CountChange::counting);
  auto result = state.done();
  ASSERT_EQ(result.change, CountChange::reached_zero);
  EXPECT_EQ(result.handed_over, (std::vector<int>{1, 2, 3}));
  int late = 4;
  EXPECT_TRUE(state.register_waiter(late));
}

}  // namespace
}  // namespace quorvel
