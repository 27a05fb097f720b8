#include "pool/metrics_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using MetricsTable = BasicMetricsTable<Concurrent>;

// Updates from many threads at once, some on shared counters and some on
// each thread's own: no update is lost and no counter bleeds into another.
TEST(MetricsTable, ConcurrentUpdatesLoseNothingAndStayInTheirCells) {
  constexpr std::uint64_t kThreads = 8;
  constexpr std::uint64_t kRounds = 20'000;
  MetricsTable table(kThreads);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&table, t] {
      for (std::uint64_t r = 0; r < kRounds; ++r) {
        table.add(Counter::park, 0, 1);    // shared by every thread
        table.add(Counter::active, t, 1);  // this thread's own
        table.finish_task(t);              // active back down, completed up
        table.store(Counter::injection_queue_depth, 1, r);
        (void)table.load(Counter::global_pull, 0);
        table.add(Counter::remote_schedule, kThreads + t, 1);  // out of range: ignored
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(table.load(Counter::park, 0), kThreads * kRounds);
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(table.load(Counter::active, t), 0u);
    EXPECT_EQ(table.load(Counter::completed, t), kRounds);
    EXPECT_EQ(table.load(Counter::remote_schedule, t), 0u);
    EXPECT_EQ(table.load(Counter::global_pull, t), 0u);
    if (t != 0) {
      EXPECT_EQ(table.load(Counter::park, t), 0u);
    }
  }
  EXPECT_EQ(table.load(Counter::injection_queue_depth, 1), kRounds - 1);
  EXPECT_EQ(table.load(Counter::park, kThreads), 0u);
}

TEST(MetricsTable, CountersWrapModulo2To64) {
  MetricsTable table(1);
  table.finish_task(0);
  EXPECT_EQ(table.load(Counter::active, 0), UINT64_MAX);
  table.add(Counter::active, 0, 1);
  EXPECT_EQ(table.load(Counter::active, 0), 0u);
}

}  // namespace
}  // namespace quorvel
