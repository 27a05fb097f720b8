/*
 * Turns a call's positional and keyword arguments into one slot per parameter, or raises
 * TypeError. Both entry points take the same steps: refuse too many positionals, clear the slots,
 * store positionals from the left, place keywords by name, then look for gaps. A null slot means
 * "not given yet", which is how the later steps find duplicates and missing arguments. References
 * stay borrowed, so the caller's arguments must outlive their use through the Bound.
 */
#include "frame/binding.hpp"

#include <array>

namespace quorvel {
namespace {

bool too_many_positional(const Signature& sig, Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", sig.full_name,
               sig.count, given, given == 1 ? "was" : "were");
  return false;
}

// Places one keyword argument; the first keyword that fails decides.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, Bound& out) noexcept {
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, sig.names[i])) {
      // Positionals are stored before keywords, so this also catches a parameter given both ways:
      // with names a and b, one positional plus a=5 finds slot 0 taken.
      if (out.slots[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name,
                     sig.names[i]);
        return false;
      }
      out.slots[i] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.full_name, key);
  return false;
}

// CPython's own wording, for the at most two names a signature has: no
// buffer to size, so no name is ever cut.
bool check_complete(const Signature& sig, const Bound& out) noexcept {
  static_assert(kMaxParams == 2);
  std::array<const char*, kMaxParams> missing{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < sig.count; ++i) {
    // Gathers names in parameter order, so the message lists them as the signature does.
    if (out.slots[i] == nullptr) missing[count++] = sig.names[i];
  }
  if (count == 0) return true;
  if (count == 1) {
    PyErr_Format(PyExc_TypeError, "%s missing 1 required positional argument: '%s'", sig.full_name,
                 missing[0]);
  } else {
    PyErr_Format(PyExc_TypeError, "%s missing 2 required positional arguments: '%s' and '%s'",
                 sig.full_name, missing[0], missing[1]);
  }
  return false;
}

}  // namespace

bool bind_fastcall_slow(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Bound& out) noexcept {
  // Must precede the copy below, which would otherwise write past the kMaxParams slots.
  if (static_cast<std::size_t>(nargs) > sig.count) return too_many_positional(sig, nargs);
  out.slots.fill(nullptr);
  out.view = out.slots.data();
  for (Py_ssize_t i = 0; i < nargs; ++i) out.slots[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positionals in the same vector: with nargs 1, the first name in
      // kwnames pairs with args[1].
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_complete(sig, out);
}

bool bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, Bound& out) noexcept {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (static_cast<std::size_t>(nargs) > sig.count) return too_many_positional(sig, nargs);
  out.slots.fill(nullptr);
  out.view = out.slots.data();
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    out.slots[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  }
  // Null when the call has no keywords; the positionals alone must then pass check_complete.
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, out)) return false;
    }
  }
  return check_complete(sig, out);
}

}  // namespace quorvel
