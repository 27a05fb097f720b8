// For the native tests: a move-only value that logs its own destruction, so
// that a test sees which values a container let go, in what order, and
// whether any died twice or not at all.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::testing {

// Every destruction of a live Tracked value: their order, and how many times
// each id died.  Values may die on many threads at once.
class DeathLog {
 public:
  void record(std::size_t id) {
    std::lock_guard lock(mutex_);
    order_.push_back(id);
    if (id >= times_.size()) times_.resize(id + 1, 0);
    ++times_[id];
  }

  [[nodiscard]] std::vector<std::size_t> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  [[nodiscard]] std::size_t total() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }
  // Of the ids 0..ids-1, those never destroyed or destroyed more than once;
  // and any id past them that died at all.
  [[nodiscard]] std::vector<std::size_t> not_destroyed_once(std::size_t ids) const {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> bad;
    for (std::size_t id = 0; id < ids || id < times_.size(); ++id) {
      const int times = id < times_.size() ? times_[id] : 0;
      if (times != (id < ids ? 1 : 0)) bad.push_back(id);
    }
    return bad;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> order_;
  std::vector<int> times_;  // indexed by id
};

// A moved-from or default-made value is a husk: its destruction logs nothing,
// so the log holds each value once, when the last owner let it go.
class Tracked {
 public:
  Tracked() noexcept = default;
  Tracked(DeathLog& log, std::size_t id) noexcept : log_(&log), id_(id) {}
  Tracked(Tracked&& other) noexcept : log_(std::exchange(other.log_, nullptr)), id_(other.id_) {}
  // The value overwritten dies here, before the assignment returns.
  Tracked& operator=(Tracked&& other) noexcept {
    if (this != &other) {
      die();
      log_ = std::exchange(other.log_, nullptr);
      id_ = other.id_;
    }
    return *this;
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { die(); }

  [[nodiscard]] bool live() const noexcept { return log_ != nullptr; }
  [[nodiscard]] std::size_t id() const noexcept { return id_; }

 private:
  void die() {
    if (log_ != nullptr) log_->record(id_);
  }

  DeathLog* log_ = nullptr;
  std::size_t id_ = 0;
};

}  // namespace quorvel::testing
