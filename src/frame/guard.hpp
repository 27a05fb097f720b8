// The per-instance shared-access guard.
//
// Every call on an instance holds shared access for its duration.  -1 is
// reserved for exclusive access, which nothing in this module takes, so entry
// never waits in practice; the guard exists so that an exclusive operation
// could be added without revisiting every method.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvel {

class SharedGuard {
 public:
  void enter_shared() noexcept {
    std::int64_t seen = count_.load(std::memory_order_relaxed);
    for (;;) {
      if (seen == kExclusive) {
        seen = count_.load(std::memory_order_relaxed);
        continue;
      }
      if (count_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
  }
  void leave_shared() noexcept { count_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::int64_t kExclusive = -1;
  std::atomic<std::int64_t> count_{0};
};

class SharedAccess {
 public:
  explicit SharedAccess(SharedGuard& guard) noexcept : guard_(guard) { guard_.enter_shared(); }
  ~SharedAccess() { guard_.leave_shared(); }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;

 private:
  SharedGuard& guard_;
};

}  // namespace quorvel
