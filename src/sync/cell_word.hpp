// How a value travels through one cell of the lock-free channel
// (channel/lock_free_channel.hpp): packed into a nonzero 64-bit word, since a
// cell's 0 means "not written yet".
//
// `ChannelWord<T>` has four static members:
//   pack(T& v)            the word for v, leaving v empty; may throw
//                         std::bad_alloc, and then v is untouched
//   restore(T& v, word)   puts a refused value back into the caller's v
//   take(word)            the value again, owning it
//   discard(word)         releases a value nobody will take
// Pointers and unique_ptr travel as themselves (null as 1, which no aligned
// object has), integers of up to 32 bits in the low half of a word whose
// high half is 1, and anything else in a heap box of its own.  frame/ref.hpp
// adds the Python reference.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorvel {

using CellWord = std::uint64_t;

// Any other move-only type: one allocation a value.
template <class T>
struct ChannelWord {
  static_assert(std::is_nothrow_move_constructible_v<T>);
  static CellWord pack(T& v) {
    return reinterpret_cast<std::uintptr_t>(std::make_unique<T>(std::move(v)).release());
  }
  static void restore(T& v, CellWord w) noexcept { v = take(w); }
  static T take(CellWord w) noexcept { return std::move(*box(w)); }
  static void discard(CellWord w) noexcept { (void)box(w); }

 private:
  static std::unique_ptr<T> box(CellWord w) noexcept {
    return std::unique_ptr<T>(reinterpret_cast<T*>(static_cast<std::uintptr_t>(w)));
  }
};

// A raw pointer word; null is 1, which no object aligned to 2 or more has.
template <class U>
struct PointerWord {
  static_assert(alignof(U) >= 2);
  static constexpr CellWord kNull = 1;
  static CellWord of(U* p) noexcept {
    return p == nullptr ? kNull : reinterpret_cast<std::uintptr_t>(p);
  }
  static U* to(CellWord w) noexcept {
    return w == kNull ? nullptr : reinterpret_cast<U*>(static_cast<std::uintptr_t>(w));
  }
};

template <class U>
  requires(alignof(U) >= 2)
struct ChannelWord<std::unique_ptr<U>> {
  using Word = PointerWord<U>;
  static CellWord pack(std::unique_ptr<U>& v) noexcept { return Word::of(v.release()); }
  static void restore(std::unique_ptr<U>& v, CellWord w) noexcept { v.reset(Word::to(w)); }
  static std::unique_ptr<U> take(CellWord w) noexcept { return std::unique_ptr<U>(Word::to(w)); }
  static void discard(CellWord w) noexcept { (void)take(w); }
};

template <class U>
  requires(alignof(U) >= 2)
struct ChannelWord<U*> {
  static CellWord pack(U*& v) noexcept { return PointerWord<U>::of(v); }
  static void restore(U*& v, CellWord w) noexcept { v = take(w); }
  static U* take(CellWord w) noexcept { return PointerWord<U>::to(w); }
  static void discard(CellWord) noexcept {}
};

template <std::integral I>
  requires(sizeof(I) <= 4 && !std::same_as<I, bool>)
struct ChannelWord<I> {
  static constexpr CellWord kTag = CellWord{1} << 32;
  static CellWord pack(I& v) noexcept {
    return kTag | static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<I>>(v));
  }
  static void restore(I& v, CellWord w) noexcept { v = take(w); }
  static I take(CellWord w) noexcept {
    return static_cast<I>(static_cast<std::make_unsigned_t<I>>(static_cast<std::uint32_t>(w)));
  }
  static void discard(CellWord) noexcept {}
};

}  // namespace quorvel
