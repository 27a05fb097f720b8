// The Python AtomicMetrics object, as the worker pool sees it.
#pragma once

#include <cstdint>
#include <utility>

#include "frame/guard.hpp"
#include "frame/object.hpp"
#include "frame/ref.hpp"
#include "pool/metrics_table.hpp"

namespace quorvel {

using AtomicMetricsObject = Instance<MetricsTable>;

// The pool's hold on a metrics object: the owned reference keeps it alive,
// and every update enters its shared-access guard like a Python call would.
class MetricsLink {
 public:
  // Precondition: `metrics` is an AtomicMetrics instance.
  explicit MetricsLink(PyObject* metrics) noexcept
      : object_(&AtomicMetricsObject::of(metrics)), owner_(Ref::borrow(metrics)) {}

  void inc_global_pull(std::uint64_t index, std::uint64_t count) const noexcept {
    SharedAccess access(object_->guard);
    object_->state.add(Counter::global_pull, index, count);
  }
  void inc_park(std::uint64_t index) const noexcept {
    SharedAccess access(object_->guard);
    object_->state.add(Counter::park, index, 1);
  }
  void inc_remote_schedule(std::uint64_t index) const noexcept {
    SharedAccess access(object_->guard);
    object_->state.add(Counter::remote_schedule, index, 1);
  }
  void set_injection_queue_depth(std::uint64_t index, std::uint64_t depth) const noexcept {
    SharedAccess access(object_->guard);
    object_->state.store(Counter::injection_queue_depth, index, depth);
  }

 private:
  AtomicMetricsObject* object_;
  Ref owner_;
};

}  // namespace quorvel
