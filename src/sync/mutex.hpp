// A small non-re-entrant mutual-exclusion lock.
//
// Contract: held only for a few instructions of memory work; nothing that can
// run Python code (releasing a reference, creating an object) happens under
// it.  Uncontended, lock is one compare-and-swap and unlock one exchange.
// Contended, a waiter sleeps on the lock word at once.  The lock is never
// handed over: unlock() leaves it free and wakes one sleeper, which competes
// for it again, so a thread owns it only from a lock() call of its own that
// has returned.  lock(around_sleep) lets the caller wrap each sleep (see
// DetachingMutex below).
// Memory ordering: everything written before unlock() is visible to the next
// thread whose lock() returns.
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
    lock([](auto sleep) { sleep(); });
  }

  // `around_sleep(sleep)` is called each time a contended lock() must sleep
  // and calls sleep() once; the lock is only ever taken outside it.
  template <class AroundSleep>
  void lock(AroundSleep around_sleep) QV_ACQUIRE() {
#if defined(QUORVEL_TSAN)
    __tsan_mutex_pre_lock(this, 0);
#endif
    std::uint32_t expected = kUnlocked;
    if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) [[unlikely]] {
      lock_contended(around_sleep);
    }
#if defined(QUORVEL_TSAN)
    __tsan_mutex_post_lock(this, 0, 0);
#endif
  }

  void unlock() QV_RELEASE() {
#if defined(QUORVEL_TSAN)
    __tsan_mutex_pre_unlock(this, 0);
#endif
    if (state_.exchange(kUnlocked, std::memory_order_release) == kContended) wake_one();
#if defined(QUORVEL_TSAN)
    __tsan_mutex_post_unlock(this, 0);
#endif
  }

  // Whether a thread may be asleep on the lock, or about to be: a test's
  // way to know that a waiter has reached the sleeping path.
  [[nodiscard]] bool contended() const noexcept {
    return state_.load(std::memory_order_relaxed) == kContended;
  }

 private:
  static constexpr std::uint32_t kUnlocked = 0;
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kContended = 2;  // locked, and someone may sleep on it

  template <class AroundSleep>
  void lock_contended(AroundSleep& around_sleep) {
    // Whoever takes the lock from here marks it contended, so its unlock
    // wakes the next sleeper.  No spinning first: measured with 1 to 8
    // producer/consumer pairs on 2 and 16 cores, every spin count tried (4,
    // 16, 100 rounds of pause) lost throughput, most when threads outnumber
    // cores and the spinner keeps the holder off its core.  Again in Python
    // on a free-threaded interpreter, 2 to 8 threads on one wait group: 40
    // rounds of sched_yield or 100 of pause took 1.1 to 2.4 times as long.
    while (state_.exchange(kContended, std::memory_order_acquire) != kUnlocked)
      around_sleep([this] { sleep_while_contended(); });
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

// A Mutex for callers that must tell something outside when they block:
// `Detach::around_sleep(sleep)` wraps each sleep of a contended lock(), for
// instance to step out of a runtime whose pauses wait for every thread in it
// to reach a safe point, and to step back in before trying the lock again.
// Only a thread that holds no other lock of its kind is wrapped.  One that
// holds some sleeps as the plain Mutex does: outside the runtime it would
// hold a lock while the runtime takes it for stopped, and a pause (a fork
// above all, whose child has only the forking thread) must never find one
// of these locks held.  So each thread counts the ones it holds.
template <class Detach>
class QV_CAPABILITY("mutex") DetachingMutex {
 public:
  DetachingMutex() = default;
  DetachingMutex(const DetachingMutex&) = delete;
  DetachingMutex& operator=(const DetachingMutex&) = delete;

  void lock() QV_ACQUIRE() {
    int& held = held_here();
    if (held == 0) {
      mutex_.lock([](auto sleep) { Detach::around_sleep(sleep); });
    } else {
      mutex_.lock();
    }
    ++held;
  }

  void unlock() QV_RELEASE() {
    --held_here();
    mutex_.unlock();
  }

  // How many locks of this kind the calling thread holds.
  [[nodiscard]] static int held_by_this_thread() noexcept { return held_here(); }

  [[nodiscard]] bool contended() const noexcept { return mutex_.contended(); }

 private:
  static int& held_here() noexcept {
    thread_local int held = 0;
    return held;
  }

  Mutex mutex_;
};

}  // namespace quorvel
