#include "pool/pool_core.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "pool/metrics_table.hpp"

namespace quorvel {
namespace {

// The pool's metrics sink over a plain table.
struct TableSink {
  std::shared_ptr<MetricsTable> table;
  void inc_global_pull(std::uint64_t i, std::uint64_t n) const { table->add(Counter::global_pull, i, n); }
  void inc_park(std::uint64_t i) const { table->add(Counter::park, i, 1); }
  void inc_remote_schedule(std::uint64_t i) const { table->add(Counter::remote_schedule, i, 1); }
  void set_injection_queue_depth(std::uint64_t i, std::uint64_t d) const {
    table->store(Counter::injection_queue_depth, i, d);
  }
};

using Pool = WorkerPoolCore<int, TableSink>;

TEST(PoolCore, OpenPullTakesShareOfGlobalQueuePlusOne) {
  Pool pool(4);
  auto table = std::make_shared<MetricsTable>(4);
  pool.set_metrics(TableSink{table});
  for (int i = 1; i <= 10; ++i) {
    int task = i;
    ASSERT_EQ(pool.push_global(task), PushStatus::accepted);
  }
  auto first = pool.pop_work(0);
  ASSERT_EQ(first.status, Popped<int>::Status::task);
  EXPECT_EQ(first.task, 1);
  EXPECT_EQ(table->load(Counter::global_pull, 0), 3u);
  EXPECT_EQ(table->load(Counter::injection_queue_depth, 0), 7u);
}

}  // namespace
}  // namespace quorvel
