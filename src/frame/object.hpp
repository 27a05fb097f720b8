// The Python shell around a native state record.
//
// Each class is `Instance<State>`: the object header and the class's state.
// The templates below are the whole frame an entry point runs in: check that
// the state exists, bind, convert and operate (inside `Op`).  No C++
// exception crosses into the interpreter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "frame/binding.hpp"
#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "frame/ref.hpp"
#include "frame/teardown.hpp"

namespace quorvel {

// What every instance carries ahead of its state: the teardown's link
// (frame/teardown.hpp), then whether the state exists.
struct InstanceHeader : Parkable {
  // Zero, as the interpreter's allocation leaves it, until the constructor
  // has built the state: an instance that Python code made through
  // object.__new__ directly has no state to use or release.
  bool built;
};

inline InstanceHeader* header_of(PyObject* self) noexcept {
  return static_cast<InstanceHeader*>(parkable(self));
}

template <class State>
struct Instance : InstanceHeader {
  State state;  // alive exactly while `built` is set

  static Instance& of(PyObject* self) noexcept { return *static_cast<Instance*>(header_of(self)); }
};

// The only C++ exception our code can meet is an allocation failure of the
// standard library (queue storage growing); it must not unwind into C.
template <class F>
PyObject* shielded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    return raise_internal("unexpected native exception");
  }
}

template <class State>
using MethodOp = PyObject* (*)(State & state, const Bound& args);
template <class State>
using NoArgsOp = PyObject* (*)(State & state);

// Keywords or a wrong count: out of line, so that the common call keeps its
// binding in registers.
template <class State, const Signature& Sig, MethodOp<State> Op>
[[gnu::noinline]] PyObject* fastcall_slow(State& state, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) noexcept {
  Bound bound;
  if (!bind_fastcall_slow(Sig, args, nargs, kwnames, bound)) return nullptr;
  return shielded([&] { return Op(state, bound); });
}

template <class State, const Signature& Sig, MethodOp<State> Op>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
  auto& inst = Instance<State>::of(self);
  if (!inst.built) [[unlikely]]
    return raise_not_built(self);
  if (!binds_positionally(Sig, nargs, kwnames)) [[unlikely]] {
    return fastcall_slow<State, Sig, Op>(inst.state, args, nargs, kwnames);
  }
  return shielded([&] { return Op(inst.state, Bound(args)); });
}

template <class State, NoArgsOp<State> Op>
PyObject* noargs(PyObject* self, PyObject* /*unused*/) noexcept {
  auto& inst = Instance<State>::of(self);
  if (!inst.built) [[unlikely]]
    return raise_not_built(self);
  return shielded([&] { return Op(inst.state); });
}

// Method-table entries.  The casts are the C API's own convention.
template <class State, const Signature& Sig, MethodOp<State> Op>
constexpr PyMethodDef method(const char* name, const char* doc) {
  return {name,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<State, Sig, Op>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
template <class State, NoArgsOp<State> Op>
constexpr PyMethodDef method(const char* name, const char* doc) {
  return {name, &noargs<State, Op>, METH_NOARGS, doc};
}

// Allocates the instance through object.__new__ and builds the state in it.
// The state's arguments are converted and checked before this is called, so
// the one failure left is the allocation of native storage; the instance
// then goes through its ordinary teardown with no state to release.
template <class State, class... Args>
PyObject* new_instance(PyTypeObject* type, Args&&... args) noexcept {
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  Ref self = Ref::steal(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
  if (!self) return nullptr;
  auto& inst = Instance<State>::of(self.get());
  try {
    std::construct_at(&inst.state, std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  inst.built = true;
  return self.release();
}

// tp_new of the classes built from one unsigned size (a worker count, a
// capacity): bind, convert (a failure names the argument), refuse a size
// whose native state could not be represented, create.
template <class State, const Signature& Sig, std::uint64_t Max>
PyObject* new_sized(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static_assert(Sig.count == 1);
  Bound bound;
  if (!bind_tuple_dict(Sig, args, kwargs, bound)) return nullptr;
  std::uint64_t size = 0;
  if (!to_u64(bound[0], Sig.names[0], size)) return nullptr;
  if constexpr (Max != UINT64_MAX) {
    if (size > Max) return raise_internal("capacity overflow");
  }
  return new_instance<State>(type, size);
}

// Teardown: the state goes first, while the object is still allocated,
// because releasing what it holds may run finalisers.  A chain of our
// objects (a channel queued in a channel, and so on) would nest one
// teardown per link; near the end of the stack they are deferred to an
// enclosing teardown (frame/teardown.hpp), so the stack stays bounded.
template <class State>
void dealloc(PyObject* self) noexcept {
  Teardown::Scope scope;
  if (!Teardown::begin(self, scope)) return;
  auto& inst = Instance<State>::of(self);
  if (inst.built) {
    inst.built = false;
    std::destroy_at(&inst.state);
  }
  PyTypeObject* type = Py_TYPE(self);
  {
    // Every instance of a heap type holds a reference to its type.
    Ref type_ref = Ref::steal(reinterpret_cast<PyObject*>(type));
    type->tp_free(self);
  }
  Teardown::end(scope);
}

// The type spec every class shares.  Default flags only: no subclassing, no
// part in the garbage collector, no instance dictionary or weak references.
template <class State, newfunc New, PyMethodDef* Methods, const char* Doc>
struct TypeSpec {
  static inline PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(Doc)},
      {Py_tp_new, reinterpret_cast<void*>(New)},
      {Py_tp_methods, Methods},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<State>)},
      {0, nullptr},
  };

  static PyType_Spec make(const char* name) noexcept {
    return {.name = name,
            .basicsize = static_cast<int>(sizeof(Instance<State>)),
            .itemsize = 0,
            .flags = Py_TPFLAGS_DEFAULT,
            .slots = slots};
  }
};

}  // namespace quorvel
