// Argument conversions.
//
// A failing conversion raises the interpreter's own exception, unchanged, with
// the note "while processing '<parameter>'" added, so that a caller can tell
// which argument of a two-argument call was at fault.
#pragma once

#include <Python.h>

#include <cstdint>

namespace quorvel {

bool to_u64_slow(PyObject* obj, const char* param, std::uint64_t& out) noexcept;

// Unsigned 64-bit: int (and subclasses) directly, anything else through
// __index__.  Negative values are errors, never a count from the end.
inline bool to_u64(PyObject* obj, const char* param, std::uint64_t& out) noexcept {
  // Small non-negative exact ints, the usual index or size, skip the call.
  if (PyLong_CheckExact(obj)) {
    auto* value = reinterpret_cast<PyLongObject*>(obj);
    if (PyUnstable_Long_IsCompact(value)) {
      const Py_ssize_t v = PyUnstable_Long_CompactValue(value);
      if (v >= 0) {
        out = static_cast<std::uint64_t>(v);
        return true;
      }
    }
  }
  return to_u64_slow(obj, param, out);
}

bool to_i64_slow(PyObject* obj, const char* param, std::int64_t& out) noexcept;

// Signed 64-bit, exactly as PyLong_AsLong converts.
inline bool to_i64(PyObject* obj, const char* param, std::int64_t& out) noexcept {
  if (PyLong_CheckExact(obj)) {
    auto* value = reinterpret_cast<PyLongObject*>(obj);
    if (PyUnstable_Long_IsCompact(value)) {
      out = PyUnstable_Long_CompactValue(value);
      return true;
    }
  }
  return to_i64_slow(obj, param, out);
}

// `obj` is an instance of `type` or of a subtype; otherwise the type-mismatch
// TypeError naming both types by qualified name.
bool check_instance(PyObject* obj, PyTypeObject* type, const char* param) noexcept;

// `obj` is a tuple (or subclass) of exactly two elements.
bool check_pair(PyObject* obj, const char* param) noexcept;

}  // namespace quorvel
