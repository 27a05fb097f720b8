// How a core orders concurrent work on its state: which lock guards it and
// how its shared counters are updated.  Every core takes one of the two
// policies below as a template parameter, is written once against it, and
// every instantiation names the one it runs under.  The interpreter's own
// version of the idea is Py_BEGIN_CRITICAL_SECTION: a per-object lock on the
// free-threaded build, nothing on the regular one.  frame/policy.hpp picks
// the extension's policy the same way.
//
// `Concurrent`: a real Mutex and atomic read-modify-writes, for callers on
// many threads at once.  The native tests drive the cores this way, and so
// does the extension when the interpreter runs without its global lock.
//
// `Serialised<Check>`: for callers that something outside already
// serialises for the whole of every critical section, as the interpreter's
// global lock does for a C method that runs no Python code and never lets
// the lock go.  `Check` stands where the lock would and excludes nothing (it
// may check the promise), and a counter update is a plain load and store: on
// x86 and ARM a relaxed atomic load or store is an ordinary move, so the
// counters stay std::atomic and readers on other threads still see whole
// values.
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

// Counter updates return the previous value.  Relaxed: the counters publish
// no other data.  Unsigned only, so that a subtraction is the addition of
// its complement.
struct Concurrent {
  using Lock = Mutex;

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

template <class Check>
struct Serialised {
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
