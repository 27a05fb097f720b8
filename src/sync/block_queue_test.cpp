#include "sync/block_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "sync/test_ids.hpp"
#include "sync/test_tracked.hpp"

namespace quorvel {
namespace {

using testing::DeathLog;
using testing::iota;
using testing::Tracked;

std::vector<std::size_t> drain_ids(BlockQueue<Tracked>& queue) {
  std::vector<std::size_t> ids;
  while (!queue.empty()) ids.push_back(queue.pop_front().id());
  return ids;
}

using Counts = BlockQueue<std::size_t>;
constexpr std::size_t kMin = Counts::kMinBlockSlots;
constexpr std::size_t kMax = Counts::kMaxBlockSlots;

void push_count(Counts& queue, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) queue.push_back(std::size_t{i});
}

void pop_count(Counts& queue, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(queue.pop_front(), i);
}

TEST(BlockQueue, KeepsOrderAcrossBlocksAndReservedBlocks) {
  DeathLog deaths;
  BlockQueue<Tracked> queue;
  std::size_t next = 0;
  for (; next < 4 * kMin - 3; ++next) queue.push_back(Tracked(deaths, next));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(queue.pop_front().id(), i);
  queue.reserve_more(8 * kMin + 10);  // more than the next block holds
  const std::size_t reserved = queue.blocks_held();
  for (; next < 12 * kMin + 7; ++next) queue.push_back(Tracked(deaths, next));
  EXPECT_EQ(queue.blocks_held(), reserved);  // the pushes used what was reserved
  EXPECT_EQ(drain_ids(queue), iota(5, 12 * kMin + 7));
  EXPECT_EQ(deaths.order(), iota(0, 12 * kMin + 7));
}

// What a queue holds for its length: blocks that start small and double, so
// that room never exceeds the contents by more than the largest block.
TEST(BlockQueue, RoomFollowsTheLength) {
  Counts queue;
  EXPECT_EQ(queue.blocks_held(), 0u) << "never used";
  queue.push_back(7);
  EXPECT_LE(queue.slots_held(), 8u) << "one value takes one small block";
  (void)queue.pop_front();
  for (std::size_t n : {kMin + 1, 100 * kMin, kMax, 3 * kMax + 5}) {
    Counts grown;
    push_count(grown, n);
    EXPECT_LE(grown.slots_held(), n + std::min(n, kMax) + kMin) << n;
    // Doubling: a handful of blocks on the way up, then the largest ones.
    EXPECT_LE(grown.blocks_held(), 18 + n / kMax) << n;
  }
}

TEST(BlockQueue, DrainedQueueKeepsOnlySmallBlocks) {
  Counts queue;
  constexpr std::size_t kBurst = 1'000'000;
  push_count(queue, kBurst);
  pop_count(queue, kBurst);
  // At most the block in hand and one spare, each of about a kilobyte at most.
  EXPECT_LE(queue.blocks_held(), 2u);
  EXPECT_LE(queue.slots_held(), 2 * 128u);
  // A length swinging across a block boundary, or between empty and one,
  // reuses what is kept.
  for (int round = 0; round < 1000; ++round) {
    push_count(queue, kMin + 1);
    pop_count(queue, kMin + 1);
    ASSERT_LE(queue.blocks_held(), 2u);
  }
  const std::size_t kept = queue.blocks_held();
  for (int round = 0; round < 1000; ++round) {
    queue.push_back(1);
    ASSERT_EQ(queue.pop_front(), 1u);
    ASSERT_EQ(queue.blocks_held(), kept);
  }
}

TEST(BlockQueue, MatchesADequeUnderMixedPushesAndPops) {
  BlockQueue<std::unique_ptr<std::size_t>> queue;
  std::deque<std::size_t> model;
  std::minstd_rand random(12345);
  std::size_t next = 0;
  // Phases bias towards growth, a steady length, then draining; the draining
  // one empties the queue now and then, and the growing one grows past the
  // mapped block size.
  for (unsigned push_percent : {70u, 50u, 30u}) {
    for (int step = 0; step < 60'000; ++step) {
      if (random() % 100 < push_percent) {
        queue.push_back(std::make_unique<std::size_t>(next));
        model.push_back(next++);
      } else if (!model.empty()) {
        auto value = queue.pop_front();
        ASSERT_NE(value, nullptr);
        ASSERT_EQ(*value, model.front());
        model.pop_front();
      }
      ASSERT_EQ(queue.size(), model.size());
    }
  }
  while (!model.empty()) {
    ASSERT_EQ(*queue.pop_front(), model.front());
    model.pop_front();
  }
  EXPECT_TRUE(queue.empty());
}

TEST(BlockQueue, MovesAndDestructionReleaseEachValueOnceFrontToBack) {
  DeathLog deaths;
  {
    BlockQueue<Tracked> queue;
    for (std::size_t i = 0; i < 10; ++i) queue.push_back(Tracked(deaths, i));
    (void)queue.pop_front();
    for (std::size_t i = 10; i < 12; ++i) queue.push_back(Tracked(deaths, i));
    BlockQueue<Tracked> moved(std::move(queue));
    EXPECT_TRUE(queue.empty());
    queue.push_back(Tracked(deaths, 12));

    BlockQueue<Tracked> assigned;
    assigned.push_back(Tracked(deaths, 13));
    assigned = std::move(moved);
    EXPECT_EQ(deaths.order(), (std::vector<std::size_t>{0, 13}));
    EXPECT_EQ(assigned.size(), 11u);
    // Leaving the scope destroys `assigned`, then `moved` (empty), then `queue`.
  }
  EXPECT_EQ(deaths.order(),
            (std::vector<std::size_t>{0, 13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

}  // namespace
}  // namespace quorvel
