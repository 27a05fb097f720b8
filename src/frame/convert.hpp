// Argument conversions.
//
// A failing conversion raises the interpreter's own exception, unchanged, with
// the note "while processing '<parameter>'" added, so that a caller can tell
// which argument of a two-argument call was at fault.
#pragma once

#include <Python.h>

#include <cstdint>

namespace quorvel {

// An exact int small enough to be stored inline: read without a call.
inline bool compact_int(PyObject* obj, Py_ssize_t& value) noexcept {
  if (!PyLong_CheckExact(obj)) [[unlikely]]
    return false;
  auto* number = reinterpret_cast<PyLongObject*>(obj);
  if (!PyUnstable_Long_IsCompact(number)) [[unlikely]]
    return false;
  value = PyUnstable_Long_CompactValue(number);
  return true;
}

bool to_u64_slow(PyObject* obj, const char* param, std::uint64_t& out) noexcept;

// Unsigned 64-bit: int (and subclasses) directly, anything else through
// __index__.  Negative values are errors, never a count from the end.
inline bool to_u64(PyObject* obj, const char* param, std::uint64_t& out) noexcept {
  // Small non-negative exact ints, the usual index or size, skip the call.
  Py_ssize_t v = 0;
  if (compact_int(obj, v) && v >= 0) [[likely]] {
    out = static_cast<std::uint64_t>(v);
    return true;
  }
  return to_u64_slow(obj, param, out);
}

bool to_i64_slow(PyObject* obj, const char* param, std::int64_t& out) noexcept;

// Signed 64-bit, exactly as PyLong_AsLong converts.
inline bool to_i64(PyObject* obj, const char* param, std::int64_t& out) noexcept {
  Py_ssize_t v = 0;
  if (compact_int(obj, v)) [[likely]] {
    out = v;
    return true;
  }
  return to_i64_slow(obj, param, out);
}

// A new int for a count; on failure, the internal fault naming `what`.
PyObject* new_u64(std::uint64_t value, const char* what) noexcept;

// `obj` is an instance of `type` or of a subtype; otherwise the type-mismatch
// TypeError naming both types by qualified name.
bool check_instance(PyObject* obj, PyTypeObject* type, const char* param) noexcept;

bool check_pair_slow(PyObject* obj, const char* param) noexcept;

// `obj` is a tuple (or subclass) of exactly two elements.
inline bool check_pair(PyObject* obj, const char* param) noexcept {
  if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2) return true;
  return check_pair_slow(obj, param);
}

}  // namespace quorvel
