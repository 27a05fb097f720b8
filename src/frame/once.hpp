// Objects made once per process, on first need, and never released: the
// module's classes and its internal-fault exception.
#pragma once

#include <Python.h>

#include <atomic>

namespace quorvel {

// Returns the object in `slot`, made by `make` (a new reference, or null
// with an exception set) if no thread has made it yet.  PyMutex detaches
// from the interpreter while it waits, so a thread that arrives during
// another's creation neither deadlocks against it over the interpreter nor
// makes a second.  A failed `make` leaves the slot empty for the next call.
// Each user has a lock of its own: making one object may need another (a
// class whose creation fails raises the internal fault).
template <class Make>
PyObject* create_once(std::atomic<PyObject*>& slot, PyMutex& lock, Make make) noexcept {
  if (PyObject* object = slot.load(std::memory_order_acquire)) return object;
  PyMutex_Lock(&lock);
  PyObject* object = slot.load(std::memory_order_relaxed);
  if (object == nullptr) {
    object = make();
    if (object != nullptr) slot.store(object, std::memory_order_release);
  }
  PyMutex_Unlock(&lock);
  return object;
}

}  // namespace quorvel
