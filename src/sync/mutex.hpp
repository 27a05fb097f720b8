// A small non-re-entrant mutual-exclusion lock.
//
// Contract: held only for a few instructions of memory work; nothing that can
// run Python code (releasing a reference, creating an object) happens under
// it.  Uncontended, lock is one compare-and-swap and unlock one exchange.
// Contended, a waiter sleeps on the lock word at once.
// Memory ordering: everything written before unlock() is visible to the next
// thread whose lock() returns.
// Fairness: none.  An unlock wakes one sleeper, but a thread that arrives
// before the woken one runs takes the lock ahead of it (barging), and the
// sleepers are woken in the kernel's order, not their arrival's; so a waiter
// has no bound on how often others overtake it, and under a lock held
// back to back without pause one thread may starve.  The module's critical
// sections are a few instructions and its callers pause between them,
// which is what makes barging the cheap choice: each hand-off to a sleeper
// costs a wake-up the next holder then waits out, while a barger finds the
// lock's line in its own cache.  The interpreter's own PyMutex, the
// free-threaded build's lock (frame/policy.hpp), barges too but hands the
// lock straight to a sleeper that has waited a millisecond.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "sync/thread_annotations.hpp"

// ThreadSanitizer sees only the atomics of a hand-written lock, not that it
// is a lock: told, it checks lock order and double locking as for any mutex.
#if defined(__SANITIZE_THREAD__)
#define QUORVEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEL_TSAN 1
#endif
#endif
#if defined(QUORVEL_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace quorvel {

class QV_CAPABILITY("mutex") Mutex {
 public:
#if defined(QUORVEL_TSAN)
  Mutex() noexcept { __tsan_mutex_create(this, 0); }
  // Another lock may later be made at this address; without this, the
  // sanitizer would take it for this one and report orders it never had.
  ~Mutex() { __tsan_mutex_destroy(this, 0); }
#else
  Mutex() = default;
#endif
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QV_ACQUIRE() {
#if defined(QUORVEL_TSAN)
    __tsan_mutex_pre_lock(this, 0);
#endif
    std::uint32_t expected = kUnlocked;
    if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) [[unlikely]] {
      lock_contended();
    }
#if defined(QUORVEL_TSAN)
    __tsan_mutex_post_lock(this, 0, 0);
#endif
  }

  // Free, whatever its state, for a forked child whose copy of the lock a
  // thread it does not have may hold (sync/fork_adopting.hpp); nobody may be
  // inside it.
  void reset() noexcept { state_.store(kUnlocked, std::memory_order_release); }

  void unlock() QV_RELEASE() {
#if defined(QUORVEL_TSAN)
    __tsan_mutex_pre_unlock(this, 0);
#endif
    if (state_.exchange(kUnlocked, std::memory_order_release) == kContended) wake_one();
#if defined(QUORVEL_TSAN)
    __tsan_mutex_post_unlock(this, 0);
#endif
  }

 private:
  static constexpr std::uint32_t kUnlocked = 0;
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kContended = 2;  // locked, and someone may sleep on it

  void lock_contended() {
    // Whoever takes the lock from here marks it contended, so its unlock
    // wakes the next sleeper.  No spinning first: measured with 1 to 8
    // producer/consumer pairs on 2 and 16 cores, every spin count tried (4,
    // 16, 100 rounds of pause) lost throughput, most when threads outnumber
    // cores and the spinner keeps the holder off its core.
    while (state_.exchange(kContended, std::memory_order_acquire) != kUnlocked)
      sleep_while_contended();
  }

  // The lock word itself is the futex.  std::atomic's wait and notify would
  // do, but the standard library's version keeps a shared table of waiters
  // and spins and yields of its own; under contention that costs this lock
  // half its throughput.
#if defined(__linux__)
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  std::uint32_t* word() noexcept { return reinterpret_cast<std::uint32_t*>(&state_); }
  void sleep_while_contended() noexcept {
    // Returns at once if the word is no longer kContended; a spurious return
    // only sends the caller round its loop again.
    syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
  }
  void wake_one() noexcept {
    syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
#else
  void sleep_while_contended() noexcept { state_.wait(kContended, std::memory_order_relaxed); }
  void wake_one() noexcept { state_.notify_one(); }
#endif

  std::atomic<std::uint32_t> state_{kUnlocked};
};

}  // namespace quorvel
