// Teardown of chains of our objects of any length on any stack.
//
// Releasing the last reference to one of our objects from inside the
// teardown of another (a channel queued in a channel, a pool queued as a
// task of a pool, a wait group inside a stored waiter) nests one teardown per
// link; a long chain would overflow the stack.  The interpreter's own
// deferral of deep deallocations (the trashcan) cannot serve: it needs
// Py_TPFLAGS_HAVE_GC, and our types are not tracked by the garbage
// collector.  So a teardown that finds little stack left below it
// parks its object on a per-thread stack instead, to be run later.  The
// stack left is measured, not the nesting counted.
//
// When they run: the teardowns that one piece of Python code starts form a
// scope, and the first of them runs every object parked since it began
// before it returns to that code; a teardown inside the scope with stack to
// spare runs them sooner.  Python code that runs inside a teardown (a
// finaliser, a signal handler) opens a scope of its own, so a chain it drops
// is gone before its next statement, at whatever depth it runs.  Each object
// still releases what it holds in its own order; only the moment differs.
//
// Scopes need not end in the reverse order of their start.  A finaliser may
// switch to another stack of the same thread (a greenlet), which starts and
// ends scopes of its own while the first one waits, perhaps for ever.  So no
// parked object is ever set aside in a scope's own record, where a stack
// switched out would hide it: all of a thread's parked objects are on one
// stack, latest on top, each stamped by a per-thread clock.  A scope runs
// whatever was parked since it began, whoever parked it; the one teardown of
// the thread still in progress runs whatever is left.
//
// What this takes from the interpreter, read on 3.14's layout:
//  - The Python frame running now, which tells whether Python code has run
//    since a scope began: PyThreadState.current_frame, a field whose layout
//    teardown.cpp checks the release of.
//  - Not the stack left: that is probed from the system, once per thread,
//    because 3.14 offers an extension no way to ask how much is
//    left.  Py_EnterRecursiveCall answers only at the interpreter's own
//    limit, far closer to the end than a teardown must park, and answers by
//    setting RecursionError, which a teardown may not do.
//    _Py_ReachedRecursionLimitWithMargin (cpython/object.h) is private: an
//    underscore name may change without notice even in a patch release, and
//    a wheel built on one 3.14 release runs on all of them.  The measure
//    the interpreter's own deallocation uses, _Py_RecursionLimit_GetMargin,
//    is in its internal headers, over a thread state whose layout differs
//    between the regular and the free-threaded build.
//    PyUnstable_ThreadState_SetStackProtection only sets the bounds that
//    the interpreter checks against; nothing reads them back.  So Python code
//    run on a stack that is not its thread's own (one that a stack-switching
//    library made and told the interpreter of through that function) is
//    measured against the thread's stack: one that lies below it makes
//    every nested teardown park (flat, if slower); one above it is credited
//    with the distance down to the thread's stack's end, which may be more
//    than it has.  greenlet copies its stacks in and out of the thread's
//    own, so what it runs is measured truly.
//  - The unit of its margins, the interpreter's _PyOS_STACK_MARGIN_BYTES,
//    copied by value in teardown.cpp.
#pragma once

#include <Python.h>

#include <cstdint>

namespace quorvel {

// The start of every object whose teardown goes through Teardown: the
// interpreter's header, then what keeps the object on its thread's stack of
// parked objects, which means something only while it is parked.
struct Parkable {
  PyObject_HEAD std::uint32_t parked_at;  // when, by the thread's teardown clock
  PyObject* parked_next;                  // the object parked before it
};

inline Parkable* parkable(PyObject* self) noexcept { return reinterpret_cast<Parkable*>(self); }

class Teardown {
 public:
  // What a teardown that opens a scope restores at its end.
  struct Scope {
    bool opened;          // this teardown opened the scope, and runs what parks in it
    std::uint32_t mark;   // the clock when it began, which also names it
    std::uint32_t epoch;  // of the thread's out-of-order scope ends, when it began
    std::uint32_t outer_mark;
    const void* outer_frame;
  };
  // False: `self`, which starts with a Parkable, was parked, and the caller
  // returns at once.
  static bool begin(PyObject* self, Scope& scope) noexcept;
  // After the object is freed; runs the parked ones whose time has come.
  static void end(const Scope& scope) noexcept;
};

}  // namespace quorvel
