// A lock that a forked child takes over, whoever held it in the parent.
//
// A fork copies the parent's memory into a child that has only the forking
// thread, and that thread holds no lock of the module: it is in the
// interpreter's fork call, and no Python code runs under these locks.  So a
// lock that the child finds held is held by a thread the child does not
// have, and the child's first call would wait for it for ever.  That
// happens: the interpreter's PyMutex hands the lock to a waiter that has
// waited long, asleep and detached from the interpreter, so a fork can come
// between the hand-over and the waiter's waking.
//
// Every process has a fork epoch, moved on in the child by a pthread_atfork
// handler (watch_forks()).  Each lock remembers the epoch it was made or
// last taken over in, and the first lock() of a later epoch frees it before
// taking it; one caller does that, the others wait for it.  The data such a
// lock guards is whole: a holder asleep in the parent was a waiter handed
// the lock before its critical section began, or one that sleeps only
// between steps that each leave the data whole (a pull waits for the
// channel's receivers' lock before a claim, for the metrics lock once its
// batch is in place).
//
// L: lock(), unlock(), and reset(), which makes it free from any state.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "sync/thread_annotations.hpp"

namespace quorvel {

// Never kAdopting: the epoch a lock holds while it is taken over.
inline std::atomic<std::uint32_t> g_fork_epoch{0};

inline std::uint32_t fork_epoch() noexcept { return g_fork_epoch.load(std::memory_order_relaxed); }

// The child's handler, and the tests' stand-in for a fork.
inline void note_fork_in_child() noexcept {
  const std::uint32_t next = fork_epoch() + 1;
  g_fork_epoch.store(next == UINT32_MAX ? 0 : next, std::memory_order_relaxed);
}

// Once per process, before the first lock is made.
inline void watch_forks() noexcept {
  static const bool watched = pthread_atfork(nullptr, nullptr, &note_fork_in_child) == 0;
  (void)watched;
}

template <class L>
class QV_CAPABILITY("mutex") ForkAdopting {
 public:
  ForkAdopting() = default;
  ForkAdopting(const ForkAdopting&) = delete;
  ForkAdopting& operator=(const ForkAdopting&) = delete;

  void lock() QV_ACQUIRE() {
    const std::uint32_t now = fork_epoch();
    if (epoch_.load(std::memory_order_acquire) != now) [[unlikely]]
      adopt(now);
    lock_.lock();
  }
  void unlock() QV_RELEASE() { lock_.unlock(); }

 private:
  static constexpr std::uint32_t kAdopting = UINT32_MAX;

  void adopt(std::uint32_t now) noexcept {
    std::uint32_t seen = epoch_.load(std::memory_order_acquire);
    while (seen != now) {
      if (seen != kAdopting &&
          epoch_.compare_exchange_weak(seen, kAdopting, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        lock_.reset();
        epoch_.store(now, std::memory_order_release);
        return;
      }
      std::this_thread::yield();  // another caller is taking it over
      seen = epoch_.load(std::memory_order_acquire);
    }
  }

  L lock_;
  std::atomic<std::uint32_t> epoch_{fork_epoch()};
};

}  // namespace quorvel
