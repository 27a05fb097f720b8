// How a core orders concurrent work on its state: which lock guards it and
// how its shared counters are updated.  Every core takes one of the two
// policies below as a template parameter, is written once against it, and
// every instantiation names the one it runs under.  The interpreter's own
// version of the idea is Py_BEGIN_CRITICAL_SECTION: a per-object lock on the
// free-threaded build, nothing on the regular one.  frame/policy.hpp picks
// the extension's policy the same way.
//
// `ConcurrentOn<L>`: a real lock L and atomic read-modify-writes, for
// callers on many threads at once.  `Concurrent` is it with this module's
// Mutex: the native tests drive the cores this way, and so does the
// extension built with real locks under the global lock.  Without the global
// lock the extension takes the interpreter's own mutex (frame/policy.hpp).
//
// `Serialised<Check>`: for callers that something outside already
// serialises for the whole of every critical section, as the interpreter's
// global lock does for a C method that runs no Python code and never lets
// the lock go.  `Check` stands where the lock would and excludes nothing (it
// may check the promise), and a counter update is a plain load and store: on
// x86 and ARM a relaxed atomic load or store is an ordinary move, so the
// counters stay std::atomic and readers on other threads still see whole
// values.
//
// Both take the lock-free core's shared words and waits from `Hardware`
// below, so that a checker of the C++ memory model can stand in a policy of
// its own for them and run the core's own code
// (channel/lock_free_channel_relacy.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <type_traits>

#include "sync/mutex.hpp"

// Debug builds count the locks each thread holds, so that the code that may
// run Python (a reference release, an object creation) can check that it
// holds none.  A build for a debug interpreter defines this too.
#if !defined(NDEBUG) && !defined(QUORVEL_CHECK_LOCKS)
#define QUORVEL_CHECK_LOCKS 1
#endif

namespace quorvel {

// The order in which the module's locks nest, as ranks: a thread may take a
// lock only if its rank is above the rank of every lock it already holds.
// So no two locks of one rank are ever held together (two local queues),
// and no cycle can form.  Today's nestings:
//   local queue -> the global queue's channel lock (the locked core's
//                  one, or the lock-free core's receivers' lock)
//   local queue -> metrics
// A channel lock and the wait group's are otherwise taken alone.
enum class LockRank : unsigned char { unranked, local_queue, channel, metrics, wait_group };

inline const char* rank_name(LockRank rank) noexcept {
  switch (rank) {
    case LockRank::unranked:
      return "an unranked lock";
    case LockRank::local_queue:
      return "a local queue's lock";
    case LockRank::channel:
      return "a channel's lock";
    case LockRank::metrics:
      return "the metrics lock";
    case LockRank::wait_group:
      return "a wait group's lock";
  }
  return "?";
}

// A lock of a policy, with its rank.  Costs nothing beside the lock: the
// rank is part of the type.
template <class L, LockRank R>
class QV_CAPABILITY("mutex") Ranked {
 public:
  static constexpr LockRank kRank = R;
  Ranked() = default;
  Ranked(const Ranked&) = delete;
  Ranked& operator=(const Ranked&) = delete;
  void lock() QV_ACQUIRE() { lock_.lock(); }
  void unlock() QV_RELEASE() { lock_.unlock(); }

 private:
  L lock_;
};

template <class L>
constexpr LockRank rank_of() noexcept {
  if constexpr (requires { L::kRank; }) {
    return L::kRank;
  } else {
    return LockRank::unranked;
  }
}

#if defined(QUORVEL_CHECK_LOCKS)
// The locks the calling thread holds, innermost last.  Deeper nesting than
// this is itself a fault: the module never holds more than two.
struct HeldLocks {
  static constexpr int kMax = 4;
  int depth = 0;
  LockRank ranks[kMax] = {};
};

inline HeldLocks& held() noexcept {
  thread_local HeldLocks locks;
  return locks;
}

// How many of this module's locks the calling thread holds now.
inline int held_locks() noexcept { return held().depth; }

[[noreturn]] inline void lock_order_fault(LockRank taking, LockRank holding) noexcept {
  std::fprintf(stderr, "quorvel: lock order: taking %s while holding %s\n", rank_name(taking),
               rank_name(holding));
  std::abort();
}

// Called before the lock is taken, so that a wrong order stops the thread
// before it can deadlock.  Unranked locks (the tests' own) are counted but
// take no part in the order.
inline void note_taking(LockRank rank) noexcept {
  HeldLocks& locks = held();
  if (locks.depth == HeldLocks::kMax) lock_order_fault(rank, locks.ranks[locks.depth - 1]);
  if (rank != LockRank::unranked) {
    for (int i = 0; i < locks.depth; ++i) {
      if (locks.ranks[i] != LockRank::unranked && locks.ranks[i] >= rank) {
        lock_order_fault(rank, locks.ranks[i]);
      }
    }
  }
  locks.ranks[locks.depth++] = rank;
}

inline void note_released() noexcept { --held().depth; }
#endif

// Holds any of this module's locks for one scope.
template <class Lock>
class QV_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lock& lock) QV_ACQUIRE(lock) : lock_(lock) {
#if defined(QUORVEL_CHECK_LOCKS)
    note_taking(rank_of<Lock>());
#endif
    lock_.lock();
  }
  ~LockGuard() QV_RELEASE() {
    lock_.unlock();
#if defined(QUORVEL_CHECK_LOCKS)
    note_released();
#endif
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// What the lock-free core's shared words are and how its waits wait, on the
// machine itself.  A word it keeps in raw memory (a block's cell) is a
// plain T reached through std::atomic_ref; the word of an access and its
// order are the ones the code names: `order(site, o)` is o, at compile
// time.  A checker's policy makes these its own types, and weakens the order
// of one named site to show that the order is needed.
struct Hardware {
  template <class T>
  using Atomic = std::atomic<T>;
  template <class T>
  using Slot = T;
  template <class T>
  static constexpr std::size_t slot_alignment = std::atomic_ref<T>::required_alignment;
  template <class T>
  static std::atomic_ref<T> atomic(T& slot) noexcept {
    return std::atomic_ref<T>(slot);
  }
  static constexpr std::memory_order order(auto /*site*/, std::memory_order o) noexcept {
    return o;
  }
  // A wait on another thread's next few instructions: doubling pauses for
  // this many rounds, then a yield a round.
  static constexpr unsigned kSpinRounds = 6;
  static void relax() noexcept { cpu_relax(); }
  static void yield() noexcept { std::this_thread::yield(); }
};

// Counter updates return the previous value.  Relaxed: the counters publish
// no other data.  Unsigned only, so that a subtraction is the addition of
// its complement.
template <class L>
struct ConcurrentOn : Hardware {
  using Lock = L;

  template <class T>
  static T fetch_add(std::atomic<T>& counter, T delta) noexcept {
    static_assert(std::is_unsigned_v<T>);
    return counter.fetch_add(delta, std::memory_order_relaxed);
  }
  template <class T>
  static T fetch_sub(std::atomic<T>& counter, T delta) noexcept {
    return fetch_add(counter, static_cast<T>(T{0} - delta));
  }
};

// What the native tests drive, and the extension built with real locks
// under the interpreter's global lock.
using Concurrent = ConcurrentOn<Mutex>;

// Whether P has callers on many threads at once, whatever its lock.
template <class P>
inline constexpr bool runs_concurrently = false;
template <class L>
inline constexpr bool runs_concurrently<ConcurrentOn<L>> = true;

template <class Check>
struct Serialised : Hardware {
  using Lock = Check;

  template <class T>
  static T fetch_add(std::atomic<T>& counter, T delta) noexcept {
    static_assert(std::is_unsigned_v<T>);
    const T previous = counter.load(std::memory_order_relaxed);
    counter.store(static_cast<T>(previous + delta), std::memory_order_relaxed);
    return previous;
  }
  template <class T>
  static T fetch_sub(std::atomic<T>& counter, T delta) noexcept {
    return fetch_add(counter, static_cast<T>(T{0} - delta));
  }
};

}  // namespace quorvel
