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

#include "sync/lock_policy.hpp"

namespace quorvel {

#if defined(Py_GIL_DISABLED)

// Without the global lock a thread that waits for one of these locks would,
// asleep, still be attached to the interpreter, and a stop-the-world pause
// (the collector's, a fork's) waits for every attached thread to reach a
// safe point: it would wait for each sleeping waiter to be woken, take the
// lock and finish its call, one after another.  So a waiter detaches for
// each sleep and attaches again before it tries the lock, and the pause
// waits only for the holder's few instructions.  PyMutex detaches too, but
// it may hand the lock to a sleeping waiter (to be fair to one that has
// waited long), which then holds it detached: a fork at that moment leaves
// the child a lock held by a thread it does not have, and its first call
// hangs.  The module's Mutex never hands the lock over, so every lock is
// taken by an attached thread; and a thread that holds one never detaches
// (DetachingMutex in sync/mutex.hpp), so at every pause no lock of the
// module is held.  Detaching inside a call is harmless here: no Python code
// runs, nothing is created or released under these locks, and the
// interpreter's lock that detaching would give up on the regular build does
// not exist.  Against PyMutex this costs nothing uncontended and 2 to 3
// times the time where 2 to 8 threads hammer one lock (PyMutex's queue of
// parked waiters wakes fewer of them); measured, the collector's pause is
// the same.
struct DetachFromInterpreter {
  template <class Sleep>
  static void around_sleep(Sleep sleep) {
    if (PyThreadState_GetUnchecked() == nullptr) {  // nothing to detach
      sleep();
      return;
    }
    PyThreadState* state = PyEval_SaveThread();
    sleep();
    PyEval_RestoreThread(state);
  }
};

using ObjectPolicy = ConcurrentOn<DetachingMutex<DetachFromInterpreter>>;

#elif defined(QUORVEL_REAL_LOCKS)

// The module's Mutex as it is: under the global lock no call can find one of
// these locks held, so none ever sleeps (and detaching would give the
// global lock up).
using ObjectPolicy = Concurrent;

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
