// A copy of a value kept under a lock, for the looks that take no lock: a
// size, a flag, a counter.
//
// Contract: only the holder of the lock that guards the value stores the
// copy, so the lock orders the writers and a store is a plain store, never a
// read-modify-write.  A look answers a value the copy held at some moment
// between the look's start and its end; whatever happened before the caller
// in the happens-before sense is counted.
//
// Memory ordering, for every use: stores release and loads acquire.  So a
// reader that sees a stored value also sees everything its writer did
// before the store, and two looks in a row happen in program order: the
// second is not taken before the first.  On x86 both are ordinary moves.
#pragma once

#include <atomic>

namespace quorvel {

template <class T>
class Published {
 public:
  constexpr Published() noexcept = default;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  void store(T value) noexcept { value_.store(value, std::memory_order_release); }
  [[nodiscard]] T load() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T> value_{};
};

}  // namespace quorvel
