// Per-worker event counters.
//
// Six arrays of `num_threads` counters, each counter alone on a 64-byte line
// so that workers updating their own counters never share a line.  Updates
// are single relaxed atomic operations (read-modify-writes as the policy P
// makes them, sync/lock_policy.hpp): the counters publish no other data and
// steer nothing, so atomicity of each access is all that is promised.
// An index at or beyond the size is ignored (reads give 0), never an error.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "sync/lock_policy.hpp"

namespace quorvel {

enum class Counter : std::size_t {
  active,
  completed,
  global_pull,
  park,
  injection_queue_depth,
  remote_schedule,
};

template <class P>
class BasicMetricsTable {
 public:
  // The largest size whose arrays (size x 64 bytes) stay within 2^63 - 64.
  static constexpr std::uint64_t kMaxThreads = (std::uint64_t{1} << 57) - 1;

  // Precondition: num_threads <= kMaxThreads.  Throws std::bad_alloc.
  explicit BasicMetricsTable(std::uint64_t num_threads) : size_(num_threads) {
    if (num_threads == 0) return;  // nothing to allocate
    for (auto& array : arrays_) array = std::make_unique<Cell[]>(num_threads);
  }

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  void add(Counter c, std::uint64_t index, std::uint64_t delta) noexcept {
    if (index < size_) [[likely]]
      P::fetch_add(cell(c, index), delta);
  }
  void sub(Counter c, std::uint64_t index, std::uint64_t delta) noexcept {
    if (index < size_) [[likely]]
      P::fetch_sub(cell(c, index), delta);
  }
  void store(Counter c, std::uint64_t index, std::uint64_t value) noexcept {
    if (index < size_) [[likely]]
      cell(c, index).store(value, std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t load(Counter c, std::uint64_t index) const noexcept {
    return index < size_ ? cell(c, index).load(std::memory_order_relaxed) : 0;
  }

  // A task ended: `active` down, then `completed` up, as two separate steps.
  void finish_task(std::uint64_t index) noexcept {
    sub(Counter::active, index, 1);
    add(Counter::completed, index, 1);
  }

 private:
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> value{0};
  };
  static_assert(sizeof(Cell) == 64);

  std::atomic<std::uint64_t>& cell(Counter c, std::uint64_t index) const noexcept {
    return arrays_[static_cast<std::size_t>(c)][index].value;
  }

  std::array<std::unique_ptr<Cell[]>, 6> arrays_;
  std::uint64_t size_;
};

}  // namespace quorvel
