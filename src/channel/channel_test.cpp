#include "channel/channel.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quorvel {
namespace {

TEST(Channel, DeliversInSendOrderAndHandsBackRefusedValues) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(2);
  for (int i = 0; i < 2; ++i) {
    auto value = std::make_unique<int>(i);
    ASSERT_EQ(tx.try_send(value), SendStatus::accepted);
    EXPECT_EQ(value, nullptr);
  }
  auto refused = std::make_unique<int>(2);
  EXPECT_EQ(tx.try_send(refused), SendStatus::full);
  ASSERT_NE(refused, nullptr);
  for (int i = 0; i < 2; ++i) {
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, RecvStatus::item);
    EXPECT_EQ(*got.item, i);
  }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);
}

}  // namespace
}  // namespace quorvel
