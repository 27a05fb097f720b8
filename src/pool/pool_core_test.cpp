#include "pool/pool_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pool/metrics_table.hpp"

namespace quorvel {
namespace {

using MetricsTable = BasicMetricsTable<Concurrent>;

using Clock = std::chrono::steady_clock;

// The pool's metrics sink over a plain table that the test owns (the pool
// counts nothing in its destructor).  Not a shared_ptr: GCC 16 at -O3 warns
// that one destroyed inside the pool's std::optional may be uninitialised.
struct TableSink {
  MetricsTable* table;
  void inc_global_pull(std::uint64_t i, std::uint64_t n) const {
    table->add(Counter::global_pull, i, n);
  }
  void inc_park(std::uint64_t i) const { table->add(Counter::park, i, 1); }
  void inc_remote_schedule(std::uint64_t i) const { table->add(Counter::remote_schedule, i, 1); }
  void set_injection_queue_depth(std::uint64_t i, std::uint64_t d) const {
    table->store(Counter::injection_queue_depth, i, d);
  }
};

std::shared_ptr<MetricsTable> attach_table(auto& pool) {
  auto table = std::make_shared<MetricsTable>(pool.num_threads());
  pool.set_metrics(TableSink{table.get()});
  return table;
}

// Waits, with a bound, for a condition that another thread brings about; the
// bound ends only a hang, far above what a slow, loaded machine takes.
template <class F>
bool eventually(F&& condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

using Pool = WorkerPoolCore<int, TableSink, Concurrent>;

// An open pull moves this worker's share of the global queue plus one; a
// share of one comes straight from the global queue and must count and
// order exactly as a batch of one would.
TEST(PoolCore, OpenPullTakesShareOfGlobalQueuePlusOne) {
  struct Case {
    std::uint64_t workers;
    int queued;
    std::uint64_t moved;
  };
  for (const Case c : {Case{4, 10, 3}, Case{4, 3, 1}, Case{1, 1, 1}, Case{8, 7, 1}}) {
    SCOPED_TRACE("workers " + std::to_string(c.workers) + ", queued " + std::to_string(c.queued));
    Pool pool(c.workers);
    auto table = attach_table(pool);
    for (int i = 1; i <= c.queued; ++i) {
      int task = i;
      ASSERT_EQ(pool.push_global(task), PushStatus::accepted);
    }
    auto first = pool.pop_work(0);
    ASSERT_EQ(first.status, PopStatus::task);
    EXPECT_EQ(first.task, 1);
    EXPECT_EQ(table->load(Counter::global_pull, 0), c.moved);
    EXPECT_EQ(table->load(Counter::injection_queue_depth, 0),
              static_cast<std::uint64_t>(c.queued) - c.moved);
    EXPECT_EQ(pool.global_pullers(), 0u);
    // The rest come out in the order they went in, batch or no batch.
    for (int i = 2; i <= c.queued; ++i) {
      auto next = pool.pop_work(0);
      ASSERT_EQ(next.status, PopStatus::task);
      EXPECT_EQ(next.task, i);
    }
    EXPECT_EQ(pool.pop_work(0).status, PopStatus::none);
  }
}

// A task says who pushed it, in which order and by which way in, so that the
// receiving side can check delivery and order.
struct Tag {
  std::uint32_t producer;
  std::uint32_t seq;
  bool global;           // pushed with push_global
  std::uint64_t target;  // push_local's index
};
using TagTask = std::unique_ptr<Tag>;
using TagPool = WorkerPoolCore<TagTask, TableSink, Concurrent>;
using TagPopped = Popped<TagTask>;

struct StressShape {
  std::uint64_t workers;
  std::size_t worker_threads;  // more threads than indexes share a local queue
  std::uint32_t producers;
  std::uint32_t per_producer;
  std::size_t close_after;  // handed-out tasks before close() races the producers
};

void PrintTo(const StressShape& s, std::ostream* os) {
  *os << s.workers << " workers on " << s.worker_threads << " threads, " << s.producers
      << " producers of " << s.per_producer << ", close after " << s.close_after;
}

class PoolStress : public ::testing::TestWithParam<StressShape> {};

// Producers mix both ways in while workers pop and close() lands in between;
// an observer keeps asking the status queries.  Every accepted task must come
// out exactly once and every refused one must come back to its producer.
TEST_P(PoolStress, ClosingUnderLoadDeliversEveryAcceptedTaskOnce) {
  const StressShape shape = GetParam();
  TagPool pool(shape.workers);
  auto table = attach_table(pool);

  struct ProducerLog {
    std::vector<bool> accepted;
    std::uint32_t refused = 0;
    std::uint32_t broken_refusals = 0;  // handed back empty or altered
    std::uint32_t out_of_range = 0;
    std::uint32_t accepted_after_close = 0;  // begun after close() had returned
  };
  struct WorkerLog {
    std::vector<TagTask> got;
    std::uint32_t order_breaks = 0;
    bool drained = false;
  };
  std::vector<ProducerLog> producers(shape.producers);
  std::vector<WorkerLog> workers(shape.worker_threads);
  std::atomic<std::size_t> handed_out{0};
  std::atomic<std::size_t> workers_done{0};
  std::atomic<bool> closed_then_reopened{false};
  std::atomic<bool> close_returned{false};
  const auto deadline = Clock::now() + std::chrono::seconds(300);  // ends only a hang

  {
    std::vector<std::jthread> threads;
    for (std::uint32_t p = 0; p < shape.producers; ++p) {
      threads.emplace_back([&, p] {
        ProducerLog& log = producers[p];
        log.accepted.assign(shape.per_producer, false);
        for (std::uint32_t seq = 0; seq < shape.per_producer; ++seq) {
          const bool global = seq % 3 != 0;
          const std::uint64_t target = (seq + p) % shape.workers;
          auto task = std::make_unique<Tag>(Tag{p, seq, global, target});
          const bool after_close = close_returned.load(std::memory_order_acquire);
          const PushStatus status = global ? pool.push_global(task) : pool.push_local(target, task);
          if (status == PushStatus::accepted) {
            log.accepted[seq] = true;
            log.accepted_after_close += after_close ? 1 : 0;
            continue;
          }
          if (status == PushStatus::out_of_range) ++log.out_of_range;
          if (!task || task->producer != p || task->seq != seq) ++log.broken_refusals;
          ++log.refused;
        }
      });
    }
    for (std::size_t w = 0; w < shape.worker_threads; ++w) {
      threads.emplace_back([&, w] {
        WorkerLog& log = workers[w];
        const std::uint64_t index = w % shape.workers;
        std::vector<std::int64_t> last_global(shape.producers, -1);
        while (Clock::now() < deadline) {
          TagPopped popped = pool.pop_work(index);
          if (popped.status == PopStatus::drained) {
            log.drained = true;
            break;
          }
          if (popped.status == PopStatus::none) {
            std::this_thread::yield();
            continue;
          }
          const Tag& tag = *popped.task;
          // One producer's global tasks reach any one worker in push order.
          if (tag.global) {
            if (static_cast<std::int64_t>(tag.seq) <= last_global[tag.producer]) ++log.order_breaks;
            last_global[tag.producer] = tag.seq;
          }
          log.got.push_back(std::move(popped.task));
          handed_out.fetch_add(1, std::memory_order_relaxed);
        }
        workers_done.fetch_add(1);
      });
    }
    threads.emplace_back([&] {
      eventually([&] { return handed_out.load(std::memory_order_relaxed) >= shape.close_after; });
      pool.close();
      close_returned.store(true, std::memory_order_release);
      pool.close();
    });
    threads.emplace_back([&] {
      bool seen_closed = false;
      while (workers_done.load() < shape.worker_threads) {
        const bool closed = pool.is_closed();
        if (seen_closed && !closed) closed_then_reopened = true;
        seen_closed = seen_closed || closed;
        (void)pool.is_drained();
        std::this_thread::yield();
      }
    });
  }

  for (const WorkerLog& log : workers) {
    EXPECT_TRUE(log.drained) << "a worker never saw the pool closed and drained";
    EXPECT_EQ(log.order_breaks, 0u);
  }
  EXPECT_FALSE(closed_then_reopened);
  EXPECT_TRUE(pool.is_closed());
  EXPECT_EQ(pool.global_pullers(), 0u);
  // The global queue is empty: a call with no queues of its own is drained.
  EXPECT_EQ(pool.pop_work(shape.workers).status, PopStatus::drained);

  // A worker stops only once nothing of its own is left, even a push_local
  // accepted just before close() finished: every worker is still drained.
  for (std::uint64_t index = 0; index < shape.workers; ++index) {
    EXPECT_EQ(pool.pop_work(index).status, PopStatus::drained);
  }
  EXPECT_TRUE(pool.is_drained());

  std::vector<std::vector<std::uint8_t>> seen(shape.producers,
                                              std::vector<std::uint8_t>(shape.per_producer, 0));
  auto count = [&](const std::vector<TagTask>& tasks) {
    for (const TagTask& task : tasks) ++seen[task->producer][task->seq];
  };
  for (const WorkerLog& log : workers) count(log.got);

  std::uint64_t accepted_total = 0;
  std::uint32_t refused_total = 0;
  std::size_t missing = 0;
  std::size_t duplicated = 0;
  std::size_t refused_but_delivered = 0;
  for (std::uint32_t p = 0; p < shape.producers; ++p) {
    const ProducerLog& log = producers[p];
    EXPECT_EQ(log.broken_refusals, 0u);
    EXPECT_EQ(log.out_of_range, 0u);
    EXPECT_EQ(log.accepted_after_close, 0u);
    refused_total += log.refused;
    for (std::uint32_t seq = 0; seq < shape.per_producer; ++seq) {
      const std::uint8_t times = seen[p][seq];
      if (log.accepted[seq]) {
        ++accepted_total;
        missing += times == 0;
        duplicated += times > 1;
      } else {
        refused_but_delivered += times != 0;
      }
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(duplicated, 0u);
  EXPECT_EQ(refused_but_delivered, 0u);
  EXPECT_EQ(accepted_total + refused_total, std::uint64_t{shape.producers} * shape.per_producer);

  // Every accepted task entered a remote queue or a batch pulled from the global one.
  std::uint64_t entered = 0;
  for (std::uint64_t i = 0; i < shape.workers; ++i) {
    entered += table->load(Counter::remote_schedule, i) + table->load(Counter::global_pull, i);
  }
  EXPECT_EQ(entered, accepted_total);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PoolStress,
                         ::testing::Values(StressShape{4, 4, 3, 20000, 0},
                                           StressShape{4, 6, 3, 20000, 15000},
                                           StressShape{3, 4, 2, 20000, 30000},
                                           StressShape{1, 2, 2, 10000, 5000}),
                         [](const ::testing::TestParamInfo<StressShape>& shape_info) {
                           const StressShape& s = shape_info.param;
                           return "workers" + std::to_string(s.workers) + "_threads" +
                                  std::to_string(s.worker_threads) + "_close_after" +
                                  std::to_string(s.close_after);
                         });

// Several threads pop one index of a closed pool whose global queue holds a
// little more than a batch.  A drained answer taken from a look that misses a
// batch on its way into that index's local queue (its published length, say,
// instead of the queue under its lock) is followed by a task on the next call:
// nothing may be handed out for an index after it was reported drained.
TEST(PoolCoreThreads, NothingIsHandedOutForAnIndexAfterItWasReportedDrained) {
  constexpr int kThreads = 4;
  constexpr int kTasks = static_cast<int>(Pool::kGlobalBatchLimit) + 8;
  constexpr int kRounds = 2'000;
  std::size_t late = 0;
  std::size_t miscounted_rounds = 0;
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    Pool pool(1);
    for (int t = 0; t < kTasks; ++t) {
      int task = t;
      ASSERT_EQ(pool.push_global(task), PushStatus::accepted);
    }
    pool.close();
    std::atomic<int> handed_out{0};
    std::atomic<std::size_t> after_drained{0};
    std::latch start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          for (;;) {
            const PopStatus status = pool.pop_work(0).status;
            if (status == PopStatus::task) handed_out.fetch_add(1);
            if (status != PopStatus::drained) continue;
            for (int again = 0; again < 3; ++again) {
              if (pool.pop_work(0).status == PopStatus::task) {
                handed_out.fetch_add(1);
                after_drained.fetch_add(1);
              }
            }
            return;
          }
        });
      }
    }
    late += after_drained.load();
    if (handed_out.load() != kTasks) ++miscounted_rounds;
  }
  EXPECT_EQ(late, 0u) << "tasks handed out after a drained answer, over " << rounds << " rounds";
  EXPECT_EQ(miscounted_rounds, 0u);
  std::printf("drained-answer race: %d rounds\n", rounds);
}

// Threads that all pop one index, while a producer pushes, each take tasks in
// the order they were queued, and together every task once: one index is one
// first-in first-out queue, whatever moves between its local queue and the
// global queue.  A share of one taken from the global queue past the local
// lock overtakes a batch on its way into the local queue, and the thread that
// took it then takes an older task from that batch.
TEST(PoolCoreThreads, PopsOfOneIndexTakeTasksInTheOrderTheyWereQueued) {
  constexpr int kPoppers = 4;
  constexpr int kTasks = 2'000;
  constexpr int kRounds = 400;
  int rounds = 0;
  std::size_t out_of_order = 0;
  std::size_t miscounted_rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    Pool pool(kPoppers);
    std::vector<std::vector<int>> taken(kPoppers);
    std::latch start(kPoppers + 1);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kPoppers; ++t) {
        threads.emplace_back([&pool, &start, &mine = taken[static_cast<std::size_t>(t)]] {
          start.arrive_and_wait();
          for (;;) {
            auto got = pool.pop_work(0);
            if (got.status == PopStatus::drained) return;
            if (got.status == PopStatus::task) mine.push_back(got.task);
          }
        });
      }
      threads.emplace_back([&pool, &start] {
        start.arrive_and_wait();
        for (int task = 0; task < kTasks; ++task) {
          int pushed = task;
          ASSERT_EQ(pool.push_global(pushed), PushStatus::accepted);
        }
        pool.close();
      });
    }
    std::vector<int> seen(kTasks, 0);
    for (const auto& mine : taken) {
      for (std::size_t k = 0; k < mine.size(); ++k) {
        if (k > 0 && mine[k] < mine[k - 1]) ++out_of_order;
        ++seen[static_cast<std::size_t>(mine[k])];
      }
    }
    if (std::count(seen.begin(), seen.end(), 1) != kTasks) ++miscounted_rounds;
  }
  EXPECT_EQ(out_of_order, 0u) << "a thread took an older task after a newer one, over " << rounds
                              << " rounds";
  EXPECT_EQ(miscounted_rounds, 0u);
  std::printf("one-index order race: %d rounds\n", rounds);
}

// Threads that each push a task to one worker's remote queue and then pop
// that worker's index: from the push to the pop the queue holds a task, so
// the pool must neither answer drained nor hand out nothing.  A look at the
// queue's length that reads its tail before its head answers 0 when other
// threads' pops move the head past the tail it read.
TEST(PoolCoreThreads, NoNoneAndNoDrainedWhileATaskIsQueuedThroughout) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20'000;
  constexpr int kRounds = 20;
  std::size_t none = 0;
  std::size_t drained = 0;
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    Pool pool(2);
    std::atomic<std::size_t> round_none{0};
    std::atomic<std::size_t> round_drained{0};
    std::atomic<std::size_t> refused{0};
    std::latch start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          for (int q = 0; q < kPerThread; ++q) {
            int task = t * kPerThread + q;
            if (pool.push_local(1, task) != PushStatus::accepted) {
              refused.fetch_add(1, std::memory_order_relaxed);
              return;
            }
            if (pool.is_drained()) round_drained.fetch_add(1, std::memory_order_relaxed);
            if (pool.pop_work(1).status != PopStatus::task) {
              round_none.fetch_add(1, std::memory_order_relaxed);
            }
          }
        });
      }
    }
    none += round_none.load();
    drained += round_drained.load();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_TRUE(pool.is_drained()) << "every task pushed was popped";
  }
  EXPECT_EQ(none, 0u) << "pop_work answered without a task, over " << rounds << " rounds";
  EXPECT_EQ(drained, 0u) << "is_drained() answered true, over " << rounds << " rounds";
  std::printf("queued-throughout race: %d rounds\n", rounds);
}

// Moving a task can be held up on chosen threads.  Tasks move out of the
// global queue while their puller holds its admission, so this keeps a pull
// in progress for as long as the test wants.
thread_local std::atomic<bool>* t_gate = nullptr;

struct GatedTask {
  int id = 0;
  GatedTask() = default;
  explicit GatedTask(int v) : id(v) {}
  GatedTask(GatedTask&& other) noexcept : id(other.id) { hold(); }
  GatedTask& operator=(GatedTask&& other) noexcept {
    id = other.id;
    hold();
    return *this;
  }
  static void hold() {
    if (t_gate != nullptr) t_gate->wait(false);
  }
};
using GatedPool = WorkerPoolCore<GatedTask, TableSink, Concurrent>;
using GatedPopped = Popped<GatedTask>;

class PullerLimit : public ::testing::TestWithParam<std::tuple<std::uint64_t, std::uint64_t>> {};

// With as many pulls in progress as the limit allows, the next worker is
// refused although the global queue holds tasks: it parks, empty-handed.
TEST_P(PullerLimit, RefusesAPullBeyondTheLimit) {
  // Not a structured binding: clang before 16 cannot capture one in a lambda.
  const std::uint64_t workers = std::get<0>(GetParam());
  const std::uint64_t limit = std::get<1>(GetParam());
  GatedPool pool(workers);
  auto table = attach_table(pool);
  for (int i = 0; i < 100; ++i) {
    GatedTask task(i);
    ASSERT_EQ(pool.push_global(task), PushStatus::accepted);
  }
  std::atomic<bool> gate{false};
  std::vector<GatedPopped> pulled(limit);
  GatedPopped refused;
  bool limit_reached = false;
  bool refused_parked = false;
  {
    std::vector<std::jthread> threads;
    // Opens the gate on every path out, before the threads are joined.
    struct Opener {
      std::atomic<bool>& gate;
      ~Opener() {
        gate.store(true);
        gate.notify_all();
      }
    } opener{gate};
    for (std::uint64_t i = 0; i < limit; ++i) {
      threads.emplace_back([&, i] {
        t_gate = &gate;
        pulled[i] = pool.pop_work(i);
        t_gate = nullptr;
      });
    }
    limit_reached = eventually([&] { return pool.global_pullers() == limit; });
    if (limit_reached) {
      threads.emplace_back([&] { refused = pool.pop_work(limit); });
      refused_parked = eventually([&] { return table->load(Counter::park, limit) == 1; });
    }
  }
  ASSERT_TRUE(limit_reached);
  EXPECT_TRUE(refused_parked);
  EXPECT_EQ(refused.status, PopStatus::none);
  EXPECT_EQ(table->load(Counter::global_pull, limit), 0u);
  std::uint64_t moved = 0;
  for (std::uint64_t i = 0; i < limit; ++i) {
    EXPECT_EQ(pulled[i].status, PopStatus::task);
    moved += table->load(Counter::global_pull, i);
  }
  EXPECT_GE(moved, limit);
  EXPECT_EQ(pool.global_pullers(), 0u);
  // Once the pulls are over, the refused worker is admitted again.
  EXPECT_EQ(pool.pop_work(limit).status, PopStatus::task);
}

INSTANTIATE_TEST_SUITE_P(Limits, PullerLimit,
                         ::testing::Values(std::tuple<std::uint64_t, std::uint64_t>{3, 1},
                                           std::tuple<std::uint64_t, std::uint64_t>{4, 2},
                                           std::tuple<std::uint64_t, std::uint64_t>{5, 2},
                                           std::tuple<std::uint64_t, std::uint64_t>{8, 4}),
                         [](const ::testing::TestParamInfo<PullerLimit::ParamType>& limits) {
                           return "workers" + std::to_string(std::get<0>(limits.param)) + "_limit" +
                                  std::to_string(std::get<1>(limits.param));
                         });

}  // namespace
}  // namespace quorvel
