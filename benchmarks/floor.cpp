// The floor every call of quorvel._quorvel_core is measured against: empty
// methods of the calling conventions the module uses, and the result
// objects its calls must create.  A call costs at least its convention's
// floor plus the objects it returns; whatever it costs beyond that is ours.
// Built for the benchmarks only.
#include <Python.h>

namespace {

struct FloorObject {
  PyObject_HEAD
};

PyObject* noargs(PyObject* /*self*/, PyObject* /*unused*/) { Py_RETURN_NONE; }

PyObject* fastcall(PyObject* /*self*/, PyObject* const* /*args*/, Py_ssize_t /*nargs*/,
                   PyObject* /*kwnames*/) {
  Py_RETURN_NONE;
}

// What a counter read costs: the int of a count.
PyObject* count(PyObject* /*self*/, PyObject* const* /*args*/, Py_ssize_t /*nargs*/,
                PyObject* /*kwnames*/) {
  return PyLong_FromUnsignedLongLong(0);
}

// What a received item costs to hand out: a fresh (True, item) pair.
PyObject* pair(PyObject* /*self*/, PyObject* /*unused*/) {
  PyObject* result = PyTuple_New(2);
  if (result == nullptr) return nullptr;
  PyTuple_SET_ITEM(result, 0, Py_NewRef(Py_True));
  PyTuple_SET_ITEM(result, 1, Py_NewRef(Py_None));
  return result;
}

// What a hand-over of n waiters costs: a fresh list of n fresh pairs.
PyObject* pairs(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                PyObject* /*kwnames*/) {
  const Py_ssize_t count = nargs == 1 ? PyLong_AsSsize_t(args[0]) : 0;
  if (count < 0) return nullptr;
  PyObject* list = PyList_New(count);
  if (list == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = pair(nullptr, nullptr);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

// What a hand-over with nobody waiting costs: a fresh empty list.
PyObject* list(PyObject* /*self*/, PyObject* /*unused*/) { return PyList_New(0); }

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef methods[] = {
    {"noargs", noargs, METH_NOARGS, nullptr},
    {"fastcall", as_cfunction(&fastcall), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"count", as_cfunction(&count), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"pair", pair, METH_NOARGS, nullptr},
    {"list", list, METH_NOARGS, nullptr},
    {"pairs", as_cfunction(&pairs), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {.name = "_floor.Floor",
                    .basicsize = static_cast<int>(sizeof(FloorObject)),
                    .itemsize = 0,
                    .flags = Py_TPFLAGS_DEFAULT,
                    .slots = slots};

int exec_module(PyObject* module) {
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return -1;
  return PyModule_Add(module, "Floor", type);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_floor",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__floor() { return PyModuleDef_Init(&module_def); }
