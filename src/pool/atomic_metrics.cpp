// AtomicMetrics: the Python surface of MetricsTable.
#include <Python.h>

#include <cstdint>

#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "frame/object.hpp"
#include "lib/registry.hpp"
#include "pool/atomic_metrics.hpp"

namespace quorvel {
namespace {

using Self = MetricsState;

// The counter is fixed at compile time, so each Python method gets its own instantiation. An index
// past the end still returns None: with 4 workers, index 4 changes nothing.
template <Counter C>
PyObject* increment(Self& self, const Bound& args) {
  std::uint64_t index = 0;
  if (!to_u64(args[0], "index", index)) return nullptr;
  self.add(C, index, 1);
  Py_RETURN_NONE;
}

// An index past the end reads as 0, which a caller can't tell from a counter that is still 0.
template <Counter C>
PyObject* read(Self& self, const Bound& args) {
  std::uint64_t index = 0;
  if (!to_u64(args[0], "index", index)) return nullptr;
  return new_u64(self.load(C, index), "could not create a counter value");
}

// Moves two counters, not one: active 3 and completed 7 become 2 and 8. With active at 0 it wraps
// to 2^64 - 1.
PyObject* dec_active(Self& self, const Bound& args) {
  std::uint64_t index = 0;
  if (!to_u64(args[0], "index", index)) return nullptr;
  self.finish_task(index);
  Py_RETURN_NONE;
}

// Overwrites the counter instead of adding to it. Both arguments are converted before the store,
// so a bad depth leaves the old value in place.
PyObject* set_injection_queue_depth(Self& self, const Bound& args) {
  std::uint64_t index = 0;
  std::uint64_t depth = 0;
  if (!to_u64(args[0], "index", index) || !to_u64(args[1], "depth", depth)) return nullptr;
  self.store(Counter::injection_queue_depth, index, depth);
  Py_RETURN_NONE;
}

// For inc_active this defines k_inc_active, with "AtomicMetrics.inc_active()" as the function
// name; the method table below finds the constant by the same pasted name.
#define QV_INDEX_SIGNATURE(name) \
  constexpr Signature k_##name = signature("AtomicMetrics." #name "()", "index")
QV_INDEX_SIGNATURE(inc_active);
QV_INDEX_SIGNATURE(dec_active);
QV_INDEX_SIGNATURE(get_active);
QV_INDEX_SIGNATURE(get_completed);
QV_INDEX_SIGNATURE(inc_global_pull);
QV_INDEX_SIGNATURE(get_global_pull);
QV_INDEX_SIGNATURE(inc_park);
QV_INDEX_SIGNATURE(get_park);
QV_INDEX_SIGNATURE(get_injection_queue_depth);
QV_INDEX_SIGNATURE(inc_remote_schedule);
QV_INDEX_SIGNATURE(get_remote_schedule);
#undef QV_INDEX_SIGNATURE
constexpr Signature k_set_injection_queue_depth =
    signature("AtomicMetrics.set_injection_queue_depth()", "index", "depth");

constexpr Signature kNew = signature("AtomicMetrics.__new__()", "num_threads");

// The text up to the "--" line is the form from which CPython takes `__text_signature__`; nothing
// follows it, so the docstring proper is empty.
#define QV_INDEX_METHOD(name, op) method<Self, k_##name, op>(#name, #name "($self, index)\n--\n\n")
PyMethodDef methods[] = {
    QV_INDEX_METHOD(inc_active, increment<Counter::active>),
    QV_INDEX_METHOD(dec_active, dec_active),
    QV_INDEX_METHOD(get_active, read<Counter::active>),
    QV_INDEX_METHOD(get_completed, read<Counter::completed>),
    QV_INDEX_METHOD(inc_global_pull, increment<Counter::global_pull>),
    QV_INDEX_METHOD(get_global_pull, read<Counter::global_pull>),
    QV_INDEX_METHOD(inc_park, increment<Counter::park>),
    QV_INDEX_METHOD(get_park, read<Counter::park>),
    method<Self, k_set_injection_queue_depth, set_injection_queue_depth>(
        "set_injection_queue_depth", "set_injection_queue_depth($self, index, depth)\n--\n\n"),
    QV_INDEX_METHOD(get_injection_queue_depth, read<Counter::injection_queue_depth>),
    QV_INDEX_METHOD(inc_remote_schedule, increment<Counter::remote_schedule>),
    QV_INDEX_METHOD(get_remote_schedule, read<Counter::remote_schedule>),
    {nullptr, nullptr, 0, nullptr},
};
#undef QV_INDEX_METHOD

constexpr char kDoc[] = "AtomicMetrics(num_threads)\n--\n\n";

}  // namespace

// Has external linkage because the class registry in lib/module.cpp points to it. kMaxThreads is
// passed along as the limit that the table's constructor requires.
PyType_Spec atomic_metrics_spec =
    TypeSpec<Self, new_sized<Self, kNew, Self::kMaxThreads>, methods, kDoc>::make(
        "quorvel._quorvel_core.AtomicMetrics");

}  // namespace quorvel
