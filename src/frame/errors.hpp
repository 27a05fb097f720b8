// How failures become Python exceptions.
//
// Every helper here returns nullptr so that an entry point can write
// `return raise(...)`.  None of them may be called while a lock of this module
// is held: each creates Python objects.
#pragma once

#include <Python.h>

namespace quorvel {

// Raises `type` with a new str of `message` as its only argument.
std::nullptr_t raise(PyObject* type, const char* message) noexcept;

// Raises the internal-fault exception (a direct subclass of BaseException, so
// `except Exception` does not swallow it) after reporting it on stderr.
std::nullptr_t raise_internal(const char* description) noexcept;

// `self` was made without its constructor (object.__new__ called directly,
// as a Python-level __new__ on the class may do), so it has no state.
std::nullptr_t raise_not_built(PyObject* self) noexcept;

// The interpreter failed to create an object an operation needs: its pending
// error is reported as unraisable and the call fails with an internal fault.
std::nullptr_t interpreter_failure(const char* description) noexcept;

}  // namespace quorvel
