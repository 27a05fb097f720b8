// What every instance shares ahead of its state, and teardown of chains of
// any length on any stack.
//
// Releasing the last reference to one of our objects from inside the
// teardown of another (a channel queued in a channel, a pool queued as a
// task of a pool, a wait group inside a stored waiter) nests one teardown per
// link; a long chain would overflow the stack.  The interpreter's own
// remedy, the trashcan, needs objects tracked by the garbage collector,
// which ours are not.  So a teardown that finds little stack left below it
// parks its object on a per-thread queue instead, and the nearest enclosing
// teardown that has stack to spare runs the parked ones, in the order they
// were parked, before it returns.  The stack is measured, not the nesting
// counted: Python code that runs inside a teardown (a finaliser, a signal
// handler) and drops a chain of its own sees the whole chain gone before its
// next statement, as it would with the interpreter's own containers.  Each
// object still releases what it holds in its own order; only the moment
// differs, and nothing outlives the outermost teardown.
#pragma once

#include <Python.h>

namespace quorvel {

struct InstanceHeader {
  PyObject_HEAD
  // Zero, as the interpreter's allocation leaves it, until the constructor
  // has built the state: an instance that Python code made through
  // object.__new__ directly has no state to use or release.
  bool built;
  PyObject* parked_next;  // the teardown queue's link, while parked
};

inline InstanceHeader* header_of(PyObject* self) noexcept {
  return reinterpret_cast<InstanceHeader*>(self);
}

class Teardown {
 public:
  // False: `self` was parked, and the caller returns at once.
  static bool begin(PyObject* self) noexcept;
  // After the object is freed; runs the parked ones if there is stack for them.
  static void end() noexcept;
};

}  // namespace quorvel
