// RawAsyncWaitGroup: the Python surface of WaitGroupState over (token,
// future) waiters.  The hand-over list and its tuples are made before the
// state is touched, with room to spare for waiters registered meanwhile, and
// filled after its lock is released.
#include <Python.h>

#include <cstdint>
#include <vector>

#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "frame/object.hpp"
#include "frame/policy.hpp"
#include "lib/registry.hpp"
#include "wait_group/wait_group_state.hpp"

namespace quorvel {
namespace {

// The two objects of a registered 2-tuple; the tuple itself is not kept.
// Members go in reverse order of declaration, so element 0 is released
// before element 1.
struct Waiter {
  Ref future;  // element 1: matched by identity
  Ref token;   // element 0: never examined
  Waiter(Ref t, Ref f) noexcept : future(std::move(f)), token(std::move(t)) {}
};

using Self = WaitGroupState<Waiter, ObjectPolicy>;

// The hand-over list, made with an empty 2-tuple in every slot before any
// waiter leaves the state, and cut to the waiters handed over after.
class Carrier {
 public:
  // False with the interpreter's error set if a list or tuple cannot be made.
  // Asked again (for less room) after a failure, it drops that error first.
  bool prepare(std::size_t room) {
    list_ = Ref();  // a carrier made for too little room goes before the next
    if (failed_) PyErr_Clear();
    failed_ = true;
    list_ = Ref::steal(PyList_New(static_cast<Py_ssize_t>(room)));
    if (!list_) return false;
    for (std::size_t i = 0; i < room; ++i) {
      Ref pair = Ref::steal(PyTuple_New(2));
      if (!pair) {
        list_ = Ref();
        return false;
      }
      PyList_SET_ITEM(list_.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    failed_ = false;
    return true;
  }

  // Precondition: the last prepare() succeeded, with room for at least
  // waiters.size().  The waiters' references move into the tuples, in order;
  // the spare tuples go, and the list ends at the last waiter.  Shortening a
  // list we alone hold needs no allocation, unlike a slice deletion, so a
  // hand-over cannot fail once its waiters have left the state.
  PyObject* fill(std::vector<Waiter>& waiters) noexcept {
    PyObject* list = list_.get();
    const auto count = static_cast<Py_ssize_t>(waiters.size());
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* pair = PyList_GET_ITEM(list, i);
      PyTuple_SET_ITEM(pair, 0, waiters[static_cast<std::size_t>(i)].token.release());
      PyTuple_SET_ITEM(pair, 1, waiters[static_cast<std::size_t>(i)].future.release());
    }
    for (Py_ssize_t i = PyList_GET_SIZE(list); i-- > count;) {
      Ref spare = Ref::steal(PyList_GET_ITEM(list, i));  // an empty tuple: no finaliser
      PyList_SET_ITEM(list, i, nullptr);
    }
    Py_SET_SIZE(list, count);
    return list_.release();
  }

 private:
  Ref list_;
  bool failed_ = false;
};

// Runs `change(make_room)` (an add or a done) with a carrier made for the
// waiters it may hand over.  A failure to make one fails the call with the
// counter and the waiters as they were.
template <class Change>
PyObject* count_change(Self& self, Change change, const char* underflow) {
  Carrier carrier;
  CountResult<Waiter> result =
      change([&carrier](std::size_t count) { return carrier.prepare(count); });
  switch (result.change) {
    case CountChange::counting:
      Py_RETURN_NONE;
    case CountChange::reached_zero: {
      PyObject* list = carrier.fill(result.handed_over);
      if (result.handed_over.capacity() != 0) self.recycle(std::move(result.handed_over));
      return list;
    }
    case CountChange::no_room:
      return interpreter_failure("could not create the hand-over list");
    case CountChange::overflow:
      return raise(PyExc_RuntimeError, "WaitGroup counter overflowed: add() with positive delta");
    case CountChange::underflow:
    case CountChange::too_many_done:
      break;
  }
  return raise(PyExc_RuntimeError, underflow);
}

constexpr Signature kAdd = signature("RawAsyncWaitGroup.add()", "delta");
PyObject* add(Self& self, const Bound& args) {
  std::int64_t delta = 0;
  if (!to_i64(args[0], "delta", delta)) return nullptr;
  return count_change(
      self, [&](auto make_room) { return self.add(delta, make_room); },
      "WaitGroup counter went negative: add() with negative delta");
}

PyObject* done(Self& self) {
  return count_change(
      self, [&](auto make_room) { return self.done(make_room); },
      "WaitGroup counter went negative: too many done() calls");
}

constexpr Signature kRegister = signature("RawAsyncWaitGroup.register_waiter()", "waiter");
PyObject* register_waiter(Self& self, const Bound& args) {
  if (!check_pair(args[0], "waiter")) return nullptr;
  Waiter waiter(Ref::borrow(PyTuple_GET_ITEM(args[0], 0)),
                Ref::borrow(PyTuple_GET_ITEM(args[0], 1)));
  // Refused at zero: `waiter` still holds both references and drops them here.
  return new_bool(self.register_waiter(waiter));
}

constexpr Signature kUnregister = signature("RawAsyncWaitGroup.unregister_waiter()", "fut");
PyObject* unregister_waiter(Self& self, const Bound& args) {
  Ref future = Ref::borrow(args[0]);
  std::vector<Waiter> removed;  // released before `future`, after the lock
  const std::size_t count = self.remove_if(
      [target = future.get()](const Waiter& w) { return w.future.get() == target; }, removed);
  return new_bool(count != 0);
}

constexpr Signature kNew = signature("RawAsyncWaitGroup.__new__()");
PyObject* raw_async_wait_group_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  Bound bound;
  if (!bind_tuple_dict(kNew, args, kwargs, bound)) return nullptr;
  return new_instance<Self>(type);
}

PyMethodDef methods[] = {
    method<Self, kAdd, add>(
        "add",
        "add($self, delta)\n--\n\n"
        "Add `delta` to the counter (Go `sync.WaitGroup.Add` semantics).\n\n"
        "Negative deltas are legal, but the counter must never go below zero:\n"
        "an `add()` that would underflow raises `RuntimeError`.\n"
        "When the counter reaches 0, the registered waiters are returned so that the caller "
        "can wake them."),
    method<Self, done>("done", "done($self)\n--\n\n"),
    method<Self, kRegister, register_waiter>(
        "register_waiter",
        "register_waiter($self, waiter)\n--\n\n"
        "Registers a waiter that will be notified when the counter reaches zero.\n\n"
        "Returns `true` if the counter is already zero (waiter is not registered\n"
        "and the caller should proceed immediately). Returns `false` if the waiter\n"
        "was registered and will be notified by a future `done()` call."),
    method<Self, kUnregister, unregister_waiter>(
        "unregister_waiter",
        "unregister_waiter($self, fut)\n--\n\n"
        "Removes a previously registered waiter by future identity.\n\n"
        "Returns `true` if the waiter was still queued and is now removed,\n"
        "`false` if it had already been handed over by a `done()`-to-zero."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kDoc[] = "RawAsyncWaitGroup()\n--\n\n";

}  // namespace

PyType_Spec raw_async_wait_group_spec =
    TypeSpec<Self, raw_async_wait_group_new, methods, kDoc>::make(
        "quorvel._quorvel_core.RawAsyncWaitGroup");

}  // namespace quorvel
