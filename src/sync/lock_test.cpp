#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sync/fork_adopting.hpp"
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

// A lock that ThreadSanitizer knows only by its atomics: told of Mutex, it
// would rightly call the take-over of a lock another thread holds a double
// lock, which without a fork it is.
class QV_CAPABILITY("mutex") SpinLock {
 public:
  void lock() QV_ACQUIRE() {
    while (taken_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() QV_RELEASE() { taken_.store(false, std::memory_order_release); }
  void reset() noexcept { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_{false};
};

// Takes `lock` and never gives it back, as a thread a forked child does not
// have holds it there.
void leave_held(ForkAdopting<SpinLock>& lock) QV_NO_THREAD_SAFETY_ANALYSIS { lock.lock(); }

// A forked child's copy of a lock may be held by a thread the child does not
// have.  The first lock() after the fork takes it over, however many threads
// call it at once; before a fork, and after the take-over, it excludes as any
// lock does.
TEST(ForkAdopting, AForkedChildTakesOverALockHeldByAThreadItDoesNotHave) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  constexpr int kAdds = 500;
  for (int round = 0; round < kRounds; ++round) {
    ForkAdopting<SpinLock> lock;
    std::thread([&lock] { leave_held(lock); }).join();
    note_fork_in_child();
    long total = 0;  // plain: ThreadSanitizer sees any add the lock does not order
    std::latch start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          for (int k = 0; k < kAdds; ++k) {
            lock.lock();
            ++total;
            lock.unlock();
          }
        });
      }
    }
    ASSERT_EQ(total, long{kThreads} * kAdds) << "round " << round;
    // Not a fork: a lock held now is held by a live thread, and waits.
    lock.lock();
    std::atomic<bool> got{false};
    std::jthread other([&] {
      lock.lock();
      got.store(true);
      lock.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(got.load()) << "a lock of this epoch was taken over";
    lock.unlock();
  }
}

}  // namespace
}  // namespace quorvel
