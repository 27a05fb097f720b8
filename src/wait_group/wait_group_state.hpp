// The state of a wait group: a 64-bit counter and the waiters registered
// while it is above zero, under one lock.
//
// Contract: whenever the counter is 0 no waiter is stored.  A waiter is
// either refused (the counter is already 0) or stored and later taken out
// exactly once: by the one call that brings the counter to 0 (which gets all
// of them, in registration order) or by a removal.  The zero test and the
// append form one critical section, so no wake-up is lost between them.
//
// The lock covers only the read-modify-write of the counter and the array;
// the hand-over moves the array out in constant time, so whatever waiters
// are destroyed or converted happens after the lock, in the caller.
//
// A caller that must create something to carry the waiters out (a list, for
// Python) passes `make_room`: it is called, outside the lock, with a number of
// waiters to make room for, and the call goes ahead if no more than that many
// are stored when it reaches 0; otherwise it changes nothing and asks again.
// The first ask leaves a quarter to spare over what can be seen without the
// lock (where threads run at once; else none), so registrations and
// withdrawals racing the call rarely force another;
// a later ask is for twice what was then stored, so each ask after the second
// comes only if the store more than doubled since the one before.  Whatever
// other threads do, the asks end after at most log2 of the largest store, and
// the room made in all stays under six times the most waiters the call sees
// stored.  Room left over is the caller's to drop.
// If `make_room` fails, it is asked once more for exactly what was seen; if
// that fails too, the call answers `no_room` with nothing
// changed, so a failure to create the carrier loses no waiter and no count.
// W must be nothrow-movable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "sync/lock_policy.hpp"
#include "sync/published.hpp"

namespace quorvel {

enum class CountChange {
  counting,       // the counter moved and is not 0 (or stayed 0 on add(0))
  reached_zero,   // this call brought it to 0: `handed_over` holds the waiters,
                  // no more than the room last made
  overflow,       // add() would pass 2^64 - 1; nothing changed
  underflow,      // add() would go below 0; nothing changed
  too_many_done,  // done() at 0; nothing changed
  no_room         // make_room failed; nothing changed
};

template <class W>
struct CountResult {
  CountChange change = CountChange::counting;
  std::vector<W> handed_over;
};

template <class W, class P>
class WaitGroupState {
  using Lock = Ranked<typename P::Lock, LockRank::wait_group>;

 public:
  WaitGroupState() = default;
  WaitGroupState(const WaitGroupState&) = delete;
  WaitGroupState& operator=(const WaitGroupState&) = delete;
  // Waiters still stored go in array order.
  ~WaitGroupState() QV_NO_THREAD_SAFETY_ANALYSIS {
    for (W& waiter : waiters_) {
      [[maybe_unused]] W gone(std::move(waiter));
    }
  }

  // Without a `make_room`, any number of waiters is handed over.
  CountResult<W> add(std::int64_t delta) QV_EXCLUDES(mutex_) {
    return add_once(delta, Room::any()).result;
  }
  CountResult<W> done() QV_EXCLUDES(mutex_) { return done_once(Room::any()).result; }

  // `make_room(n)` returns whether it made room to carry n waiters out.
  template <class MakeRoom>
  CountResult<W> add(std::int64_t delta, MakeRoom&& make_room) QV_EXCLUDES(mutex_) {
    // Only a negative delta can bring the counter to 0.
    return with_room(magnitude_of(delta), make_room,
                     [&](Room room) { return add_once(delta, room); });
  }
  template <class MakeRoom>
  CountResult<W> done(MakeRoom&& make_room) QV_EXCLUDES(mutex_) {
    return with_room(1, make_room, [&](Room room) { return done_once(room); });
  }

  // Stores `waiter` (moving it in) and returns false, or, when the counter is
  // already 0, leaves it with the caller and returns true.
  bool register_waiter(W& waiter) QV_EXCLUDES(mutex_) {
    LockGuard<Lock> lock(mutex_);
    if (counter_ == 0) return true;
    waiters_.push_back(std::move(waiter));  // on bad_alloc `waiter` is untouched
    publish_waiters();
    return false;
  }

  // Moves every waiter matching `pred` into `removed` in one pass; the rest
  // keep their order.  Returns how many were removed.
  template <class Pred>
  std::size_t remove_if(Pred pred, std::vector<W>& removed) QV_EXCLUDES(mutex_) {
    LockGuard<Lock> lock(mutex_);
    std::size_t matches = 0;
    for (const W& waiter : waiters_) {
      if (pred(waiter)) ++matches;
    }
    if (matches == 0) return 0;
    removed.reserve(removed.size() + matches);  // may throw before anything moved
    std::size_t kept = 0;
    for (W& waiter : waiters_) {
      if (pred(waiter)) {
        removed.push_back(std::move(waiter));
      } else {
        if (&waiters_[kept] != &waiter) waiters_[kept] = std::move(waiter);
        ++kept;
      }
    }
    // Only moved-from entries are erased; nothing real is destroyed here.
    waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(kept), waiters_.end());
    publish_waiters();
    return matches;
  }

  // Gives back the storage of a hand-over whose waiters have all been moved
  // out and destroyed, so that a group raised and waited on again and again
  // does not regrow its array from nothing each time.  Very large arrays are
  // let go rather than kept for the group's whole life.
  void recycle(std::vector<W>&& storage) QV_EXCLUDES(mutex_) {
    storage.clear();  // moved-from entries only: nothing real is destroyed
    if (storage.capacity() > kMaxRecycled) return;
    LockGuard<Lock> lock(mutex_);
    if (waiters_.empty() && waiters_.capacity() < storage.capacity()) waiters_.swap(storage);
  }

 private:
  static constexpr std::size_t kMaxRecycled = 4096;

  // How many waiters the caller of one locked attempt can carry out.
  class Room {
   public:
    static Room any() noexcept { return Room(kAny); }
    static Room none() noexcept { return Room(kNone); }
    static Room up_to(std::size_t count) noexcept { return Room(count); }
    [[nodiscard]] bool fits(std::size_t count) const noexcept {
      return value_ != kNone && count <= value_;
    }

   private:
    static constexpr std::size_t kAny = SIZE_MAX;
    static constexpr std::size_t kNone = SIZE_MAX - 1;  // no vector of W can be that long
    explicit Room(std::size_t value) noexcept : value_(value) {}
    std::size_t value_;
  };

  // One locked attempt: `result`, or, when it would reach 0 with more
  // waiters than the room holds, nothing changed and that number.
  struct Attempt {
    CountResult<W> result;
    std::optional<std::size_t> needed;
  };

  // The magnitude of INT64_MIN is 2^63, which fits unsigned.  0 for
  // non-negative deltas, which never bring the counter to 0.
  static std::uint64_t magnitude_of(std::int64_t delta) noexcept {
    return delta < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(delta) : 0;
  }

  template <class MakeRoom, class Once>
  CountResult<W> with_room(std::uint64_t magnitude, MakeRoom& make_room, Once once) {
    const std::optional<std::size_t> guess =
        magnitude == 0 ? std::nullopt : hand_over_guess(magnitude);
    bool asking = guess.has_value();  // whether this attempt may reach 0
    std::size_t seen = guess.value_or(0);
    bool raced = false;  // an ask came too late: the store outgrew its room
    for (;;) {
      std::size_t room = 0;
      if (asking) {
        room = raced ? grown(seen) : first_room(seen);
        // Near the memory ceiling, one more try for just what was seen: spare
        // room is a convenience, and one failed allocation need not fail the
        // call.
        if (!make_room(room) && !make_room(room = seen)) {
          CountResult<W> refused;
          refused.change = CountChange::no_room;
          return refused;
        }
      }
      Attempt attempt = once(asking ? Room::up_to(room) : Room::none());
      if (!attempt.needed) return std::move(attempt.result);
      raced = asking;
      asking = true;
      seen = *attempt.needed;
    }
  }

  // Where threads run at once, a quarter to spare.  Where one lock serialises
  // every call (the GIL), only the list's own allocation can let anything
  // in between the look and the attempt (a finaliser it sets off), so the
  // first ask is exact: spare tuples made and dropped would cost every
  // hand-over a quarter more.
  static std::size_t first_room(std::size_t count) noexcept {
    return runs_concurrently<P> ? count + count / 4 : count;
  }
  // Twice `count`, where no vector of W can be half as long, so no ask wraps.
  static std::size_t grown(std::size_t count) noexcept { return count * 2; }

  // How many waiters a call that subtracts `magnitude` would hand over, as
  // far as can be seen without the lock, or nothing if it would not reach 0.
  // Exact when nothing else runs; otherwise the locked attempt corrects it.
  [[nodiscard]] std::optional<std::size_t> hand_over_guess(std::uint64_t magnitude) const noexcept {
    if (published_counter_.load() != magnitude) return std::nullopt;
    return published_waiters_.load();
  }

  Attempt add_once(std::int64_t delta, Room room) QV_EXCLUDES(mutex_) {
    Attempt attempt;
    CountResult<W>& result = attempt.result;
    LockGuard<Lock> lock(mutex_);
    if (delta >= 0) {
      const auto amount = static_cast<std::uint64_t>(delta);
      if (counter_ > std::numeric_limits<std::uint64_t>::max() - amount) {
        result.change = CountChange::overflow;
      } else {
        set_counter(counter_ + amount);  // no zero test: add(0) at 0 hands nothing over
      }
      return attempt;
    }
    const std::uint64_t magnitude = magnitude_of(delta);
    if (counter_ < magnitude) {
      result.change = CountChange::underflow;
      return attempt;
    }
    subtract(magnitude, room, attempt);
    return attempt;
  }

  Attempt done_once(Room room) QV_EXCLUDES(mutex_) {
    Attempt attempt;
    LockGuard<Lock> lock(mutex_);
    if (counter_ == 0) {
      attempt.result.change = CountChange::too_many_done;
      return attempt;
    }
    subtract(1, room, attempt);
    return attempt;
  }

  void subtract(std::uint64_t magnitude, Room room, Attempt& attempt) QV_REQUIRES(mutex_) {
    if (counter_ != magnitude) {
      set_counter(counter_ - magnitude);
      return;
    }
    if (!room.fits(waiters_.size())) {
      attempt.needed = waiters_.size();
      return;
    }
    set_counter(0);
    attempt.result.change = CountChange::reached_zero;
    attempt.result.handed_over.swap(waiters_);
    publish_waiters();
  }

  void set_counter(std::uint64_t value) QV_REQUIRES(mutex_) {
    counter_ = value;
    published_counter_.store(value);
  }
  void publish_waiters() QV_REQUIRES(mutex_) { published_waiters_.store(waiters_.size()); }

  Lock mutex_;
  std::uint64_t counter_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<W> waiters_ QV_GUARDED_BY(mutex_);
  // Copies for hand_over_guess, written only under the lock.
  Published<std::uint64_t> published_counter_;
  Published<std::size_t> published_waiters_;
};

}  // namespace quorvel
