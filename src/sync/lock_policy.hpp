// How a core orders concurrent work on its state: which lock guards it and
// how its shared counters are updated.  Every core takes a policy as a
// template parameter and is written once against it.
//
// `Concurrent` (the default of every core): a real Mutex and atomic
// read-modify-writes, for callers on many threads at once.  The native tests
// drive the cores this way, and so does the extension when the interpreter
// runs without its global lock.
//
// `Serialised<Lock>`: for callers that something outside already serialises
// for the whole of every critical section, as the interpreter's global lock
// does for a C method that runs no Python code and never lets the lock go.
// `Lock` then need not exclude anything (it may check the promise), and a
// counter update is a plain load and store: on x86 and ARM a relaxed atomic
// load or store is an ordinary move, so the counters stay std::atomic and
// readers on other threads still see whole values.
#pragma once

#include <atomic>
#include <type_traits>

#include "sync/mutex.hpp"

// Debug builds count the locks each thread holds, so that the code that may
// run Python (a reference release, an object creation) can check that it
// holds none.  A build for a debug interpreter defines this too.
#if !defined(NDEBUG) && !defined(QUORVEL_CHECK_LOCKS)
#define QUORVEL_CHECK_LOCKS 1
#endif

namespace quorvel {

#if defined(QUORVEL_CHECK_LOCKS)
// How many of this module's locks the calling thread holds now.
inline int& held_locks() noexcept {
  thread_local int count = 0;
  return count;
}
#endif

// Holds any of this module's locks for one scope.
template <class Lock>
class QV_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lock& lock) QV_ACQUIRE(lock) : lock_(lock) {
    lock_.lock();
#if defined(QUORVEL_CHECK_LOCKS)
    ++held_locks();
#endif
  }
  ~LockGuard() QV_RELEASE() {
#if defined(QUORVEL_CHECK_LOCKS)
    --held_locks();
#endif
    lock_.unlock();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

template <class LockType, bool kConcurrent>
struct LockPolicy {
  using Lock = LockType;

  // Relaxed: the counters publish no other data.  Returns the previous value.
  // Unsigned only, so that a subtraction is the addition of its complement.
  template <class T>
  static T fetch_add(std::atomic<T>& counter, T delta) noexcept {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (kConcurrent) {
      return counter.fetch_add(delta, std::memory_order_relaxed);
    } else {
      const T previous = counter.load(std::memory_order_relaxed);
      counter.store(static_cast<T>(previous + delta), std::memory_order_relaxed);
      return previous;
    }
  }
  template <class T>
  static T fetch_sub(std::atomic<T>& counter, T delta) noexcept {
    return fetch_add(counter, static_cast<T>(T{0} - delta));
  }
};

using Concurrent = LockPolicy<Mutex, true>;
template <class Lock>
using Serialised = LockPolicy<Lock, false>;

}  // namespace quorvel
