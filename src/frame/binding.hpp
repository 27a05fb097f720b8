// Binding call arguments to named parameters.
//
// Every parameter of every entry point is required and may be passed by
// position or keyword; no entry point has more than two.  The common call,
// all arguments positional, binds without copying or allocating.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace quorvel {

constexpr std::size_t kMaxParams = 2;

struct Signature {
  const char* full_name;  // "FastChannel.try_send()": the prefix of every binding error
  std::array<const char*, kMaxParams> names;
  std::size_t count;
};

// The parameter lists, written once where each entry point is defined.
template <class... Names>
constexpr Signature signature(const char* full_name, Names... names) {
  static_assert(sizeof...(Names) <= kMaxParams);
  return Signature{full_name, {names...}, sizeof...(Names)};
}

// The bound arguments, as borrowed references in parameter order.  The
// positional fast path points straight at the caller's argument vector; the
// slow paths fill `slots` (and leave `view` on it).
struct Bound {
  Bound() noexcept = default;
  // The positional fast path: the caller's own vector.
  explicit Bound(PyObject* const* args) noexcept : view(args) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  PyObject* operator[](std::size_t i) const noexcept { return view[i]; }

  std::array<PyObject*, kMaxParams> slots;  // filled by the slow paths only
  PyObject* const* view = slots.data();
};

// METH_FASTCALL | METH_KEYWORDS when the call is not all positional with
// the right count (keywords, or a wrong count): fills `out` with borrowed
// references, or raises TypeError and returns false.
bool bind_fastcall_slow(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Bound& out) noexcept;

// Whether a fast call binds without help: all positional, the right count.
// Then `Bound(args)` is the binding, with no copy: besides saving the copy,
// a wide load of the two arguments that the interpreter has just stored one
// by one would stall on the store buffer.
inline bool binds_positionally(const Signature& sig, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return kwnames == nullptr && static_cast<std::size_t>(nargs) == sig.count;
}

// tp_new: positional tuple and optional keyword dict, in the dict's order.
bool bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, Bound& out) noexcept;

}  // namespace quorvel
