// The Python AtomicMetrics object, as the worker pool sees it.
#pragma once

#include <cstdint>

#include "frame/object.hpp"
#include "frame/policy.hpp"
#include "frame/ref.hpp"
#include "pool/metrics_table.hpp"

namespace quorvel {

using MetricsState = BasicMetricsTable<ObjectPolicy>;
using AtomicMetricsObject = Instance<MetricsState>;

// The pool's hold on a metrics object: the owned reference keeps it alive.
class MetricsLink {
 public:
  // Precondition: `metrics` is an AtomicMetrics instance whose state is built.
  explicit MetricsLink(PyObject* metrics) noexcept
      : table_(&AtomicMetricsObject::of(metrics).state), owner_(Ref::borrow(metrics)) {}

  void inc_global_pull(std::uint64_t index, std::uint64_t count) const noexcept {
    table_->add(Counter::global_pull, index, count);
  }
  void inc_park(std::uint64_t index) const noexcept { table_->add(Counter::park, index, 1); }
  void inc_remote_schedule(std::uint64_t index) const noexcept {
    table_->add(Counter::remote_schedule, index, 1);
  }
  void set_injection_queue_depth(std::uint64_t index, std::uint64_t depth) const noexcept {
    table_->store(Counter::injection_queue_depth, index, depth);
  }

 private:
  MetricsState* table_;
  Ref owner_;
};

}  // namespace quorvel
