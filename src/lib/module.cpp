// Module definition, execution and the once-only class registry.
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>

#include "frame/errors.hpp"
#include "frame/once.hpp"
#include "frame/ref.hpp"
#include "lib/registry.hpp"
#include "sync/fork_adopting.hpp"

namespace quorvel {
namespace {

// Where each class sits in the registry, which is in `__all__` order.
enum class Slot : std::size_t {
  thread_pool_closed_error,
  atomic_metrics,
  native_worker_pool,
  fast_channel,
  raw_async_wait_group,
  count,
};

// `count` comes last in Slot, so its value is the number of classes, 5 here. A new class needs an
// enumerator before it and a registry row at the same position.
constexpr auto kSlots = static_cast<std::size_t>(Slot::count);

struct Entry {
  Slot slot;
  const char* name;
  PyType_Spec* spec;  // nullptr for the exception class
};

constexpr std::array<Entry, kSlots> registry{{
    {Slot::thread_pool_closed_error, "ThreadPoolClosedError", nullptr},
    {Slot::atomic_metrics, "AtomicMetrics", &atomic_metrics_spec},
    {Slot::native_worker_pool, "NativeWorkerPool", &native_worker_pool_spec},
    {Slot::fast_channel, "FastChannel", &fast_channel_spec},
    {Slot::raw_async_wait_group, "RawAsyncWaitGroup", &raw_async_wait_group_spec},
}};

// One entry per slot, in slot order: none is created twice or left out.
static_assert([] {
  for (std::size_t i = 0; i < kSlots; ++i) {
    // A row left out fails here as well: the array fills the gap at its end with a zeroed Entry,
    // so with four rows registry[4].slot would be 0, not 4.
    if (static_cast<std::size_t>(registry[i].slot) != i) return false;
  }
  return true;
}());

// Each class once created, by slot; never released.
std::array<std::atomic<PyObject*>, kSlots> created{};

std::atomic<PyObject*>& created_at(Slot slot) noexcept {
  return created[static_cast<std::size_t>(slot)];
}

PyMutex registry_lock{};

// Returns a new reference to the class, or null with an exception set.
PyObject* create(const Entry& entry) noexcept {
  if (entry.spec == nullptr) {
    PyObject* type = PyErr_NewExceptionWithDoc("_quorvel_core.ThreadPoolClosedError", nullptr,
                                               PyExc_Exception, nullptr);
    if (type == nullptr) {
      // Reports the pending exception and clears it, so the internal error is not raised on top of
      // it.
      PyErr_WriteUnraisable(nullptr);
      return raise_internal("the new exception type failed to initialise");
    }
    return type;
  }
  PyObject* type = PyType_FromSpec(entry.spec);
  if (type == nullptr) {
    // Takes the failure out of the thread state, because PyErr_Format would otherwise replace it
    // and the reason would be lost. The RuntimeError is then fetched back as an object, since a
    // traceback and a cause can be attached only to an object.
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "an error occurred while initialising the class %s",
                 entry.name);
    PyObject* error = PyErr_GetRaisedException();
    if (cause != nullptr) {
      Ref traceback = Ref::steal(PyException_GetTraceback(cause));
      if (traceback) PyException_SetTraceback(error, traceback.get());
      PyException_SetCause(error, cause);  // steals `cause`
    }
    // Hands over the reference to `error`; `type` is still null, which tells the caller to look
    // for it.
    PyErr_SetRaisedException(error);
  }
  return type;
}

PyObject* obtain(const Entry& entry) noexcept {
  return create_once(created_at(entry.slot), registry_lock, [&entry] { return create(entry); });
}

bool add_to_module(PyObject* module, const char* name, PyObject* object) noexcept {
  PyObject* all_raw = nullptr;
  // A missing attribute is no error here: the call gives 0 and leaves `all_raw` null, so the list
  // is made below. A negative result is a real failure with its exception set.
  if (PyObject_GetOptionalAttrString(module, "__all__", &all_raw) < 0) return false;
  Ref all = Ref::steal(all_raw);
  if (!all) {
    all = Ref::steal(PyList_New(0));
    // The module takes its own reference to the same list, so the append below shows up in its
    // `__all__`.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) {
    PyErr_WriteUnraisable(nullptr);
    raise_internal("could not append to the module's __all__");
    return false;
  }
  // Setting the attribute does not consume `object`, so the registry's reference stays intact for
  // the next module object.
  return PyObject_SetAttrString(module, name, object) == 0;
}

int exec_module(PyObject* module) noexcept {
  // Py_mod_multiple_interpreters is enforced only where the interpreter
  // checks extensions; a legacy subinterpreter does not, and would get the
  // main one's classes.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "module quorvel._quorvel_core does not support loading in subinterpreters");
    return -1;
  }
  watch_forks();  // before any object, and any lock, is made
  for (const Entry& entry : registry) {
    PyObject* object = obtain(entry);
    // Stops at the first failure with its exception set; classes already created stay in
    // `created`.
    if (object == nullptr || !add_to_module(module, entry.name, object)) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_quorvel_core",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

// Null until the slot has been filled.
PyObject* thread_pool_closed_error() noexcept {
  return created_at(Slot::thread_pool_closed_error).load(std::memory_order_acquire);
}

PyTypeObject* atomic_metrics_type() noexcept {
  return reinterpret_cast<PyTypeObject*>(
      created_at(Slot::atomic_metrics).load(std::memory_order_acquire));
}

}  // namespace quorvel

// Multi-phase initialisation: this returns just the definition, and the import machinery runs
// exec_module later on the module object it makes.
PyMODINIT_FUNC PyInit__quorvel_core() { return PyModuleDef_Init(&quorvel::module_def); }
