/*
 * Turns native failures into a pending Python exception and a null return. If raise cannot make
 * its message, control passes through interpreter_failure to raise_internal, which never calls
 * back into raise, so running out of memory cannot make them recurse.
 */
#include "frame/errors.hpp"

#include <atomic>

#include "frame/once.hpp"
#include "frame/ref.hpp"

namespace quorvel {
namespace {

std::atomic<PyObject*> internal_fault_type{nullptr};
PyMutex internal_fault_lock{};

PyObject* internal_fault() noexcept {
  return create_once(internal_fault_type, internal_fault_lock, [] {
    return PyErr_NewExceptionWithDoc(
        "_quorvel_core.InternalFault",
        "A fault inside the native core that is no defined outcome of the call.",
        PyExc_BaseException, nullptr);
  });
}

}  // namespace

std::nullptr_t raise(PyObject* type, const char* message) noexcept {
  Ref text = Ref::steal(PyUnicode_FromString(message));
  if (!text) return interpreter_failure("could not create an exception message");
  PyErr_SetObject(type, text.get());
  return nullptr;
}

std::nullptr_t raise_internal(const char* description) noexcept {
  PyObject* type = internal_fault();
  if (type == nullptr) return nullptr;  // its creation left the interpreter's error set
  // Printed before the str is made, so the description still reaches stderr if that creation fails
  // and its error is left pending instead.
  PySys_FormatStderr("quorvel._quorvel_core: internal fault: %s\n", description);
  Ref text = Ref::steal(PyUnicode_FromString(description));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

std::nullptr_t raise_not_built(PyObject* self) noexcept {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
  if (!name) return nullptr;
  // For a type named T this reads "T object has no native state: it was not created by calling
  // T()".
  PyErr_Format(PyExc_TypeError, "%U object has no native state: it was not created by calling %U()",
               name.get(), name.get());
  return nullptr;
}

std::nullptr_t interpreter_failure(const char* description) noexcept {
  // Also clears the pending error, so raise_internal does not create its objects with an exception
  // already set.
  PyErr_WriteUnraisable(nullptr);
  return raise_internal(description);
}

}  // namespace quorvel
