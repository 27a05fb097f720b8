#include "frame/teardown.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quorvel {
namespace {

// The interpreter's own unit of stack margin (_PyOS_STACK_MARGIN_BYTES of its
// internal headers; twice as large in a debug build, whose frames are larger).
// Near the end of the stack it defers the deallocation of its own containers
// and objects with finalisers, within a few of these of the end; a teardown of
// ours parks well before that, so that what its finalisers release still goes
// at once.
#ifdef Py_DEBUG
constexpr std::uintptr_t kStackMargin = 32 * 1024;
#else
constexpr std::uintptr_t kStackMargin = 16 * 1024;
#endif
// A teardown parks when less than this much stack is left below it.
constexpr std::uintptr_t kParkBelow = 8 * kStackMargin;
// Any teardown drains its scope's parked objects when at least this much
// stack is left: enough that each of them starts above kParkBelow and frees
// at least itself before anything it releases parks.
constexpr std::uintptr_t kDrainAbove = kParkBelow + 2 * kStackMargin;

// A thread's teardown state: its stack of parked objects and its scopes.
// Trivially constructible, so a thread reaches it without an initialiser.
struct ThreadTeardowns {
  int depth;            // our teardowns in progress on this thread, on every stack
  std::uint32_t clock;  // ticks at each park and each scope's start
  std::uint32_t mark;   // the innermost scope's
  std::uint32_t epoch;  // counts scopes that ended while a later one was innermost
  bool probed;          // whether stack_low is known
  std::uintptr_t stack_low;
  PyObject* top;      // the parked objects' stack: latest first, through parked_next
  PyObject* handed;   // the parked object being drained, which must run
  const void* frame;  // the Python frame of the innermost scope
};
thread_local ThreadTeardowns teardowns;

// The innermost scope's frame once the innermost scope is not known: no
// Python frame is here, so the next teardown opens a scope.
constexpr char kNoScope = 0;

std::uintptr_t here() noexcept {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// The lowest address of this thread's stack; 0 where it cannot be told,
// which makes every nested teardown park (flat, if slower).
std::uintptr_t probe_stack_low() noexcept {
#if defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const int failed = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (failed == 0) return reinterpret_cast<std::uintptr_t>(low);
#endif
  return 0;
}

// Stacks grow down on every platform this builds for.
std::uintptr_t stack_left(ThreadTeardowns& t) noexcept {
  if (!t.probed) {
    t.stack_low = probe_stack_low();
    t.probed = true;
  }
  const std::uintptr_t at = here();
  return t.stack_low != 0 && at > t.stack_low ? at - t.stack_low : 0;
}

// The Python frame running now: Python code that runs inside a teardown (a
// finaliser, a signal handler) runs in a frame of its own.  Only its
// identity is wanted, compared and never followed.  The public ways to the
// running frame (PyThreadState_GetFrame, PyEval_GetFrame) hand out a frame
// object, made on first request: an allocation and a reference, in the
// middle of a teardown.  The thread state's own record of it is a field of
// the struct whose layout is the interpreter's to change in each feature
// release, so the build states the releases whose layout it was read on.
#if PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x030F0000
#error "PyThreadState.current_frame read on 3.14's layout: check it for this release"
#endif
const void* python_frame() noexcept {
  PyThreadState* tstate = PyThreadState_GetUnchecked();
  return tstate != nullptr ? tstate->current_frame : nullptr;
}

// Whether `stamp` came later than `mark` by the thread's clock, which
// may wrap: a misjudgement after 2**31 ticks runs an object sooner or leaves
// it to the thread's outermost teardown, and never loses it.
bool later(std::uint32_t stamp, std::uint32_t mark) noexcept {
  return static_cast<std::int32_t>(stamp - mark) > 0;
}

// Runs, latest first, the parked objects stamped later than `mark` (every
// one when `all`), and any they park in turn.  Those are always on top.
void drain(ThreadTeardowns& t, std::uint32_t mark, bool all) noexcept {
  while (PyObject* next = t.top) {
    Parkable* parked = parkable(next);
    if (!all && !later(parked->parked_at, mark)) return;
    t.top = parked->parked_next;
    t.handed = next;
    Py_TYPE(next)->tp_dealloc(next);
  }
}

}  // namespace

bool Teardown::begin(PyObject* self, Scope& scope) noexcept {
  ThreadTeardowns& t = teardowns;
  scope.opened = false;
  if (self == t.handed) {
    // The drainer chose to spend its stack on this one.
    t.handed = nullptr;
  } else if (const void* frame = python_frame(); t.depth == 0 || frame != t.frame) {
    // The first teardown that Python code starts opens a scope, which runs
    // whatever parks inside it before that code goes on.  It never parks
    // itself: nothing would run it in time.
    scope = {.opened = true,
             .mark = ++t.clock,
             .epoch = t.epoch,
             .outer_mark = t.mark,
             .outer_frame = t.frame};
    t.mark = scope.mark;
    t.frame = frame;
  } else if (stack_left(t) < kParkBelow) {
    Parkable* parked = parkable(self);
    parked->parked_at = ++t.clock;
    parked->parked_next = t.top;
    t.top = self;
    return false;
  }
  ++t.depth;
  return true;
}

void Teardown::end(const Scope& scope) noexcept {
  ThreadTeardowns& t = teardowns;
  if (scope.opened) {
    // With no other teardown in progress on the thread, on any stack, no
    // scope is left to run what others parked and left.
    drain(t, scope.mark, t.depth == 1);
    if (t.mark != scope.mark) {
      // Ended out of order: the innermost scope is a later one, waiting on
      // another stack.  A scope that began while this one was innermost
      // must not hand this one back as innermost when it ends.
      ++t.epoch;
    } else if (t.epoch == scope.epoch) {
      t.mark = scope.outer_mark;
      t.frame = scope.outer_frame;
    } else {
      // The scope this one began inside may have ended meanwhile: the next
      // teardown opens a scope of its own.
      t.mark = ++t.clock;
      t.frame = &kNoScope;
    }
  } else if (t.top != nullptr && stack_left(t) >= kDrainAbove) {
    // Stack to spare: run the innermost scope's parked objects now rather
    // than at the scope's end, so that what they hold goes sooner.
    drain(t, t.mark, false);
  }
  --t.depth;
}

}  // namespace quorvel
