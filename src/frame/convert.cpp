/*
 * Handles the argument conversions that the inline fast paths leave over, along with type and
 * tuple length checks. These report failure by returning false with an exception pending, passed
 * through fail_with_note so that it names the parameter, and a converter writes its output only on
 * success. new_u64 goes the other way, from a count to a new int.
 */
#include "frame/convert.hpp"

#include "frame/errors.hpp"
#include "frame/ref.hpp"

namespace quorvel {
namespace {

// Adds the note to the pending exception.  Losing the note is better than
// replacing the caller's real error, so a failure to add it is dropped.
bool fail_with_note(const char* param) noexcept {
  // Taking the exception out clears the error indicator, so the calls below run with none pending;
  // PyErr_SetRaisedException later takes over this reference, so exc needs no release.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return false;
  Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", param));
  Ref method = Ref::steal(PyUnicode_InternFromString("add_note"));
  if (note && method) {
    Ref result = Ref::steal(PyObject_CallMethodOneArg(exc, method.get(), note.get()));
  }
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  return false;
}

}  // namespace

PyObject* new_u64(std::uint64_t value, const char* what) noexcept {
  Ref made = Ref::steal(PyLong_FromUnsignedLongLong(value));
  return made ? made.release() : interpreter_failure(what);
}

bool to_u64_slow(PyObject* obj, const char* param, std::uint64_t& out) noexcept {
  unsigned long long value = 0;
  if (PyLong_Check(obj)) {
    value = PyLong_AsUnsignedLongLong(obj);
  } else {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return fail_with_note(param);
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  // All ones is both the error marker and a valid result: 18446744073709551615 compares equal too,
  // and only a pending exception tells them apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return fail_with_note(param);
  }
  out = value;
  return true;
}

bool to_i64_slow(PyObject* obj, const char* param, std::int64_t& out) noexcept {
  static_assert(sizeof(long) == sizeof(std::int64_t), "delta is converted with PyLong_AsLong");
  // PyLong_AsLong applies __index__ itself, so the separate step in to_u64_slow is not needed
  // here.
  const long value = PyLong_AsLong(obj);
  if (value == -1 && PyErr_Occurred()) return fail_with_note(param);
  out = value;
  return true;
}

bool check_instance(PyObject* obj, PyTypeObject* type, const char* param) noexcept {
  if (Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type)) return true;
  Ref expected = Ref::steal(PyType_GetQualName(type));
  if (!expected) return fail_with_note(param);
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%U'", expected.get());
  } else {
    Ref actual = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!actual) return fail_with_note(param);
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", actual.get(),
                 expected.get());
  }
  return fail_with_note(param);
}

bool check_pair_slow(PyObject* obj, const char* param) noexcept {
  // Comes first because PyTuple_GET_SIZE does not check the type: a list ends in TypeError, a
  // three-element tuple in ValueError.
  if (!check_instance(obj, &PyTuple_Type, param)) return false;
  const Py_ssize_t length = PyTuple_GET_SIZE(obj);
  if (length == 2) return true;
  PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", length);
  return fail_with_note(param);
}

}  // namespace quorvel
