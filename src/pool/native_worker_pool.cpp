// NativeWorkerPool: the Python surface of WorkerPoolCore over task references.
#include <Python.h>

#include <cstdint>
#include <optional>

#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "frame/object.hpp"
#include "lib/registry.hpp"
#include "pool/atomic_metrics.hpp"
#include "pool/pool_core.hpp"

namespace quorvel {
namespace {

using Self = WorkerPoolCore<Ref, MetricsLink, ObjectPolicy>;

constexpr const char* kNoneTask = "pool task cannot be None";

// Turns a push's outcome into None or an exception; `closed` leaves the switch for the raise at
// the end.
PyObject* push_result(PushStatus status) {
  switch (status) {
    case PushStatus::accepted:
      Py_RETURN_NONE;
    case PushStatus::out_of_range:
      return raise(PyExc_RuntimeError, "Worker index out of range");
    case PushStatus::closed:
      break;
  }
  return raise(thread_pool_closed_error(), "Pool is closed");
}

// A refused task is released when `task` goes, after the pool's locks.
constexpr Signature kPushGlobal = signature("NativeWorkerPool.push_global()", "task");
// None is refused because pop_work() returns it for "nothing to do now", so a queued None could
// not be told from an empty answer.
PyObject* push_global(Self& self, const Bound& args) {
  if (args[0] == Py_None) return raise(PyExc_TypeError, kNoneTask);
  Ref task = Ref::borrow(args[0]);
  return push_result(self.push_global(task));
}

constexpr Signature kPushLocal = signature("NativeWorkerPool.push_local()", "index", "task");
// Checks run in a fixed order: index conversion, None, closed, then range. A closed pool of 4
// given index 9 therefore raises the closed error, not the range one, and a pool of 0 workers
// reports closed even before close().
PyObject* push_local(Self& self, const Bound& args) {
  std::uint64_t index = 0;
  if (!to_u64(args[0], "index", index)) return nullptr;
  if (args[1] == Py_None) return raise(PyExc_TypeError, kNoneTask);
  Ref task = Ref::borrow(args[1]);
  return push_result(self.push_local(index, task));
}

constexpr Signature kPopWork = signature("NativeWorkerPool.pop_work()", "index");
// Never blocks: it returns a task, or None when there is nothing for this worker now, or raises
// once the pool is closed and drained. An index past the end is no error: it is answered from the
// closed flag and the global queue alone.
PyObject* pop_work(Self& self, const Bound& args) {
  std::uint64_t index = 0;
  if (!to_u64(args[0], "index", index)) return nullptr;
  Popped<Ref> popped = self.pop_work(index);
  switch (popped.status) {
    case PopStatus::task:
      // The reference the queue held passes to the caller, with no change of count.
      return popped.task.release();
    case PopStatus::none:
      Py_RETURN_NONE;
    case PopStatus::drained:
      break;
  }
  return raise(thread_pool_closed_error(), "Pool is closed and drained");
}

constexpr Signature kSetMetrics = signature("NativeWorkerPool.set_metrics()", "metrics");
// The type is checked before `built` is read, and both before MetricsLink is made, since its
// constructor takes the object's state without checking.
PyObject* set_metrics(Self& self, const Bound& args) {
  if (!check_instance(args[0], atomic_metrics_type(), "metrics")) return nullptr;
  if (!AtomicMetricsObject::of(args[0]).built) return raise_not_built(args[0]);
  // The previous link is released here, after the metrics lock.
  std::optional<MetricsLink> previous = self.set_metrics(MetricsLink(args[0]));
  Py_RETURN_NONE;
}

// Tasks already queued can still be popped afterwards.
PyObject* close(Self& self) {
  self.close();
  Py_RETURN_NONE;
}

PyObject* is_closed(Self& self) { return new_bool(self.is_closed()); }
// Looks at the queues alone, so a new, open pool with no tasks also counts as drained.
PyObject* is_drained(Self& self) { return new_bool(self.is_drained()); }

constexpr Signature kNew = signature("NativeWorkerPool.__new__()", "num_threads");

// Methods without arguments are bound without a Signature; the null row ends the table.
PyMethodDef methods[] = {
    method<Self, close>("close", "close($self)\n--\n\n"),
    method<Self, kSetMetrics, set_metrics>("set_metrics", "set_metrics($self, metrics)\n--\n\n"),
    method<Self, is_closed>("is_closed", "is_closed($self)\n--\n\n"),
    method<Self, is_drained>("is_drained", "is_drained($self)\n--\n\n"),
    method<Self, kPushGlobal, push_global>("push_global", "push_global($self, task)\n--\n\n"),
    method<Self, kPushLocal, push_local>("push_local", "push_local($self, index, task)\n--\n\n"),
    method<Self, kPopWork, pop_work>("pop_work", "pop_work($self, index)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The text after the "--" line becomes the class's `__doc__`; the line before it gives the
// signature.
constexpr char kDoc[] =
    "NativeWorkerPool(num_threads)\n--\n\n"
    "Native worker-pool core: task queueing and work stealing without overhead.";

}  // namespace

// Passes the core's own kMaxThreads, the bound its constructor requires for the sizes of the queue
// arrays.
PyType_Spec native_worker_pool_spec =
    TypeSpec<Self, new_sized<Self, kNew, Self::kMaxThreads>, methods, kDoc>::make(
        "quorvel._quorvel_core.NativeWorkerPool");

}  // namespace quorvel
