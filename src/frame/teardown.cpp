#include "frame/teardown.hpp"

namespace quorvel {
namespace {

// Deep enough that ordinary nesting never parks; shallow enough for a
// thread started with a small stack.
constexpr int kMaxDepth = 32;

// Trivially constructible, so a thread reaches it without an initialiser.
struct Queue {
  int depth;
  PyObject* head;
  PyObject* tail;
};
thread_local Queue queue;

}  // namespace

bool Teardown::begin(PyObject* self) noexcept {
  Queue& q = queue;
  if (q.depth < kMaxDepth) {
    ++q.depth;
    return true;
  }
  header_of(self)->parked_next = nullptr;
  if (q.tail != nullptr) {
    header_of(q.tail)->parked_next = self;
  } else {
    q.head = self;
  }
  q.tail = self;
  return false;
}

void Teardown::end() noexcept {
  Queue& q = queue;
  if (q.depth == 1) {
    // Each parked teardown runs at depth 1 and may park more behind it.
    while (PyObject* next = q.head) {
      q.head = header_of(next)->parked_next;
      if (q.head == nullptr) q.tail = nullptr;
      Py_TYPE(next)->tp_dealloc(next);
    }
  }
  --q.depth;
}

}  // namespace quorvel
