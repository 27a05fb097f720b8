#include "frame/teardown.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quorvel {
namespace {

// A teardown parks when less than this much stack is left below it.  Well
// above the interpreter's own margin (under 64 KiB even when it is built
// with sanitizers), so finalisers that a teardown runs near this mark still
// have room for Python code.
constexpr std::uintptr_t kParkBelow = 128 * 1024;
// A teardown drains the parked ones when at least this much stack is left:
// enough that each of them starts above kParkBelow and frees at least itself
// before anything it releases parks, so draining always makes progress.
constexpr std::uintptr_t kDrainAbove = kParkBelow + 32 * 1024;

// Trivially constructible, so a thread reaches it without an initialiser.
struct Queue {
  int depth;             // our teardowns in progress on this thread
  bool probed;           // whether stack_low is known
  std::uintptr_t stack_low;
  PyObject* head;
  PyObject* tail;
  PyObject* handed;      // the parked object being drained, which must run
};
thread_local Queue queue;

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
std::uintptr_t stack_left(Queue& q) noexcept {
  if (!q.probed) {
    q.stack_low = probe_stack_low();
    q.probed = true;
  }
  const std::uintptr_t at = here();
  return q.stack_low != 0 && at > q.stack_low ? at - q.stack_low : 0;
}

}  // namespace

bool Teardown::begin(PyObject* self) noexcept {
  Queue& q = queue;
  // The outermost teardown always runs, and so does one being drained: the
  // drainer chose to spend its stack on it.
  if (self == q.handed) {
    q.handed = nullptr;
  } else if (q.depth != 0 && stack_left(q) < kParkBelow) {
    header_of(self)->parked_next = nullptr;
    if (q.tail != nullptr) {
      header_of(q.tail)->parked_next = self;
    } else {
      q.head = self;
    }
    q.tail = self;
    return false;
  }
  ++q.depth;
  return true;
}

void Teardown::end() noexcept {
  Queue& q = queue;
  // Every level with stack to spare drains, not only the outermost one, so
  // that a chain dropped by Python code that runs inside a teardown (a
  // finaliser) is gone before that code goes on.  The outermost drains
  // whatever its stack: nothing else would.
  if (q.head != nullptr && (q.depth == 1 || stack_left(q) >= kDrainAbove)) {
    while (PyObject* next = q.head) {
      q.head = header_of(next)->parked_next;
      if (q.head == nullptr) q.tail = nullptr;
      q.handed = next;
      Py_TYPE(next)->tp_dealloc(next);
    }
  }
  --q.depth;
}

}  // namespace quorvel
