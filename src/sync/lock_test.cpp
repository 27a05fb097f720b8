#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sync/lock_policy.hpp"

namespace quorvel {
namespace {

// The count is what stops a debug build that would release a Python object
// under a lock, so it must come back to zero on every way out of a scope.
TEST(LockGuard, CountsHeldLocksAndGivesThemBackOnEveryExit) {
  Mutex a;
  Mutex b;
  ASSERT_EQ(held_locks(), 0);
  {
    LockGuard<Mutex> outer(a);
    EXPECT_EQ(held_locks(), 1);
    {
      LockGuard<Mutex> inner(b);
      EXPECT_EQ(held_locks(), 2);
    }
    EXPECT_EQ(held_locks(), 1);
  }
  EXPECT_EQ(held_locks(), 0);
  EXPECT_THROW(
      {
        LockGuard<Mutex> guard(a);
        throw std::runtime_error("unwinds");
      },
      std::runtime_error);
  EXPECT_EQ(held_locks(), 0);
  // Per thread: another thread's locks are not this one's.
  LockGuard<Mutex> mine(a);
  int seen_there = -1;
  std::thread([&] { seen_there = held_locks(); }).join();
  EXPECT_EQ(seen_there, 0);
}

// Contended, so that the sleeping path runs too: an increment lost to a
// lock that let two threads in shows in the total.
TEST(Mutex, ExcludesUnderContention) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kPerThread = 50'000;
  Mutex mutex;
  std::uint64_t total = 0;
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        LockGuard<Mutex> guard(mutex);
        total = total + 1;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(total, kThreads * kPerThread);
}

// A stand-in for the runtime a waiter steps out of: each thread's flag says
// whether it is out, and each wrapped sleep is counted.
struct CountingDetach {
  static inline std::atomic<int> sleeps{0};
  static inline thread_local bool out = false;
  template <class Sleep>
  static void around_sleep(Sleep sleep) {
    sleeps.fetch_add(1, std::memory_order_relaxed);
    out = true;
    sleep();
    out = false;
  }
};
using Detaching = DetachingMutex<CountingDetach>;

// Holds `wanted` on this thread until `waiter` has reached the sleeping path
// for it, so that the waiter's lock() is contended whatever the schedule.
void contend(Detaching& wanted, const std::function<void()>& waiter) {
  wanted.lock();
  std::jthread thread(waiter);
  while (!wanted.contended()) std::this_thread::yield();
  wanted.unlock();
}

// A waiter that holds nothing steps out for its sleeps and is back in when
// it owns the lock; one that holds another such lock never steps out, since
// it would be out while holding that lock; and an uncontended lock() never
// sleeps.
TEST(DetachingMutex, StepsOutOnlyToSleepAndOnlyWhenHoldingNoOtherLock) {
  Detaching wanted;
  Detaching other;
  CountingDetach::sleeps = 0;
  wanted.lock();
  EXPECT_EQ(Detaching::held_by_this_thread(), 1);
  wanted.unlock();
  EXPECT_EQ(CountingDetach::sleeps, 0);

  bool out_when_owning = true;
  contend(wanted, [&] {
    wanted.lock();
    out_when_owning = CountingDetach::out;
    wanted.unlock();
  });
  EXPECT_GE(CountingDetach::sleeps, 1);
  EXPECT_FALSE(out_when_owning);

  CountingDetach::sleeps = 0;
  int held_inside = 0;
  contend(wanted, [&] {
    other.lock();
    wanted.lock();
    held_inside = Detaching::held_by_this_thread();
    wanted.unlock();
    other.unlock();
  });
  EXPECT_EQ(CountingDetach::sleeps, 0);
  EXPECT_EQ(held_inside, 2);
  EXPECT_EQ(Detaching::held_by_this_thread(), 0);
}

// Nested and alone, under contention: exclusion holds, and no thread is ever
// out while it holds a lock.
TEST(DetachingMutex, ExcludesUnderContentionNestedOrAlone) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kPerThread = 20'000;
  Detaching outer;
  Detaching inner;
  std::uint64_t outer_total = 0;
  std::uint64_t inner_total = 0;
  std::atomic<int> out_while_holding{0};
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (std::uint64_t i = 0; i < kPerThread; ++i) {
          if ((i + static_cast<std::uint64_t>(t)) % 2 == 0) {
            LockGuard<Detaching> a(outer);
            outer_total = outer_total + 1;
            LockGuard<Detaching> b(inner);
            inner_total = inner_total + 1;
            if (CountingDetach::out) out_while_holding.fetch_add(1);
          } else {
            LockGuard<Detaching> b(inner);
            inner_total = inner_total + 1;
            if (CountingDetach::out) out_while_holding.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(inner_total, kThreads * kPerThread);
  EXPECT_EQ(outer_total, kThreads * kPerThread / 2);
  EXPECT_EQ(out_while_holding, 0);
}

// A lock taken against the order of ranks stops the thread before it can
// deadlock, naming both locks; the order the pool uses passes.
TEST(LockRanksDeathTest, AnAcquisitionAgainstTheOrderStopsNamingBothLocks) {
  using Local = Ranked<Mutex, LockRank::local_queue>;
  using Metrics = Ranked<Mutex, LockRank::metrics>;
  Local local;
  Local other_local;
  Metrics metrics;
  {
    LockGuard<Local> outer(local);
    LockGuard<Metrics> inner(metrics);
    EXPECT_EQ(held_locks(), 2);
  }
  EXPECT_DEATH(
      {
        LockGuard<Metrics> outer(metrics);
        LockGuard<Local> inner(local);
      },
      "lock order: taking a local queue's lock while holding the metrics lock");
  EXPECT_DEATH(
      {
        LockGuard<Local> outer(local);
        LockGuard<Local> inner(other_local);
      },
      "lock order: taking a local queue's lock while holding a local queue's lock");
  EXPECT_EQ(held_locks(), 0);
}

}  // namespace
}  // namespace quorvel
