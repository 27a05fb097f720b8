// Owned references to Python objects.
//
// `Ref` is the one type that releases a Python reference: every stored task,
// item, waiter and metrics object lives in one, and leaves it either by
// `release()` (ownership passes to the interpreter, e.g. as a result) or by
// the destructor.  The destructor may run arbitrary Python code (a finaliser),
// so a `Ref` must never be destroyed while a lock of this module is held;
// containers move them out under the lock and let them go afterwards.
#pragma once

#include <Python.h>

#include <utility>

#include "sync/cell_word.hpp"
#include "sync/lock_policy.hpp"

namespace quorvel {

// Called wherever a Python object is released or created, either of which
// may run Python code: debug builds stop the process if the thread holds a
// lock of this module, so that a change which would let a finaliser run
// under a lock fails every test that reaches it.
inline void check_no_lock_held() noexcept {
#if defined(QUORVEL_CHECK_LOCKS)
  if (held_locks() != 0) [[unlikely]] {
    Py_FatalError("quorvel: a Python object released or created under a lock of the module");
  }
#endif
}

class Ref {
 public:
  constexpr Ref() noexcept = default;

  // Adopts a reference the caller already owns (a "new reference" result,
  // most often of an object just created).
  [[nodiscard]] static Ref steal(PyObject* obj) noexcept {
    check_no_lock_held();
    return Ref(obj);
  }
  // Takes a reference of its own to a borrowed object.
  [[nodiscard]] static Ref borrow(PyObject* obj) noexcept { return Ref(Py_NewRef(obj)); }

  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref old(std::move(*this));
    obj_ = std::exchange(other.obj_, nullptr);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
#if defined(QUORVEL_CHECK_LOCKS)
    if (obj_ != nullptr) check_no_lock_held();  // an empty Ref releases nothing
#endif
    Py_XDECREF(obj_);
  }

  [[nodiscard]] PyObject* get() const noexcept { return obj_; }
  // Hands the reference to the caller, who now owns it.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  friend struct ChannelWord<Ref>;
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// A reference travels through a lock-free channel's cell as its pointer.
template <>
struct ChannelWord<Ref> {
  using Word = PointerWord<PyObject>;
  static CellWord pack(Ref& v) noexcept { return Word::of(v.release()); }
  static void restore(Ref& v, CellWord w) noexcept { v = take(w); }
  // Not steal(): the reference already exists, and the pool takes it out
  // under its local queue's lock.
  static Ref take(CellWord w) noexcept { return Ref(Word::to(w)); }
  static void discard(CellWord w) noexcept { (void)take(w); }
};

// True or False as a new reference, without a call into the interpreter.
inline PyObject* new_bool(bool value) noexcept { return Py_NewRef(value ? Py_True : Py_False); }

}  // namespace quorvel
