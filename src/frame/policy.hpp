// The lock policy of the four classes (sync/lock_policy.hpp), chosen when
// the extension is compiled.
//
// With the interpreter's global lock, every entry point holds it for its
// whole call, and nothing inside a critical section of this module can give
// it up: no Python code runs there, no object is created, nothing blocks.
// The global lock already serialises every critical section, so the object
// locks compile to nothing and counters need no read-modify-write
// instructions, as the interpreter's own critical sections do.  Built for an
// interpreter without the global lock (or with QUORVEL_REAL_LOCKS, so that
// the regular build can run and test that code), they are real locks.
#pragma once

#include <Python.h>

#include "sync/fork_adopting.hpp"
#include "sync/lock_policy.hpp"

namespace quorvel {

#if defined(Py_GIL_DISABLED)

// Without the global lock a thread that waits for one of these locks is
// still attached to the interpreter, and a stop-the-world pause (the
// collector's) waits for every attached thread to reach a safe point: with
// this module's Mutex, a waiter sleeping in the kernel holds the pause up
// until it has been woken, taken the lock and finished its call, and so does
// each waiter queued behind it.  PyMutex costs the same uncontended (one
// compare-and-swap), spins briefly, and a waiter that must sleep detaches
// first, so the pause waits only for the holder's few instructions.
// Detaching inside a call is harmless here: no Python code runs, nothing is
// created or released under these locks, and the interpreter's lock that
// detaching would give up on the regular build does not exist.  The regular
// build keeps Mutex: there PyMutex would let go of the global lock.
class QV_CAPABILITY("mutex") InterpreterMutex {
 public:
  InterpreterMutex() = default;
  InterpreterMutex(const InterpreterMutex&) = delete;
  InterpreterMutex& operator=(const InterpreterMutex&) = delete;
  void lock() QV_ACQUIRE() { PyMutex_Lock(&mutex_); }
  void unlock() QV_RELEASE() { PyMutex_Unlock(&mutex_); }
  void reset() noexcept { mutex_ = PyMutex{}; }

 private:
  PyMutex mutex_{};
};

// PyMutex may hand a lock to a waiter asleep and detached, which a fork
// does not wait for: a forked child takes such a lock over.
using ObjectPolicy = ConcurrentOn<ForkAdopting<InterpreterMutex>>;

#elif defined(QUORVEL_REAL_LOCKS)

// The module's Mutex never hands a lock over, but a forked child takes
// locks over here too, so that the suite on the regular interpreter runs
// the way a free-threaded child does.
using ObjectPolicy = ConcurrentOn<ForkAdopting<Mutex>>;

#else

// Excludes nothing by itself: the global lock does.  Debug builds check
// that promise, so that a change which breaks it (a critical section reached
// without the global lock, or one that re-enters its own lock, as a Python
// callback under a lock would) stops the process at once instead of
// corrupting a queue in silence.
class QV_CAPABILITY("mutex") GilLock {
 public:
  GilLock() = default;
  GilLock(const GilLock&) = delete;
  GilLock& operator=(const GilLock&) = delete;

#if defined(QUORVEL_CHECK_LOCKS)
  void lock() QV_ACQUIRE() {
    if (PyGILState_Check() == 0) Py_FatalError("quorvel: object lock taken without the GIL");
    if (held_) Py_FatalError("quorvel: object lock entered twice");
    held_ = true;
  }
  void unlock() QV_RELEASE() { held_ = false; }

 private:
  bool held_ = false;
#else
  void lock() QV_ACQUIRE() {}
  void unlock() QV_RELEASE() {}
#endif
};

using ObjectPolicy = Serialised<GilLock>;

#endif

}  // namespace quorvel
