// A multi-producer multi-consumer first-in first-out channel that can be
// closed.
//
// When to use: handing values between threads without ever waiting for the
// other side.  Every operation is non-blocking and atomic with respect to the
// others; strict FIFO over all senders.
//
// Contract of close(): once close() has returned, every send is refused with
// `closed`.  A send accepted before it stays queued and is received like any
// other: the queue drains first, and `closed` is answered to a receiver only
// once the queue is empty.  The closed flag is set and read under the same
// lock as the queue, so "accepted" and "closed and empty" never both hold:
// after a receiver has been told `closed`, no send is accepted, and every
// accepted value is received by some later receive.
//
// Design: one block queue (sync/block_queue.hpp) under one short lock of the
// policy P (sync/lock_policy.hpp); every critical section does constant
// work.  A bounded channel reserves nothing for its capacity (capacity
// 2^64 - 1 costs what an unbounded one does).  The size and the flag are
// also published (sync/published.hpp) under the lock, so that a receiver can
// see an empty open channel without taking the lock.
//
// Ownership: a refused send hands the value back (the caller's variable still
// holds it).  Values are never destroyed under the lock: for Python
// references that would run finalisers there.  The channel's destructor
// releases what is still queued, front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "channel/channel_interface.hpp"
#include "sync/block_queue.hpp"
#include "sync/lock_policy.hpp"
#include "sync/published.hpp"

namespace quorvel {

template <class T, class P>
class Channel {
  using Lock = Ranked<typename P::Lock, LockRank::channel>;

 public:
  // capacity 0: unbounded.
  explicit Channel(std::uint64_t capacity) noexcept : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // On anything but `accepted`, `value` still holds the value.  `closed`
  // takes precedence over `full`.
  SendStatus send(T& value) QV_EXCLUDES(mutex_) {
    LockGuard<Lock> lock(mutex_);
    if (closed_) return SendStatus::closed;
    if (capacity_ != 0 && items_.size() >= capacity_) return SendStatus::full;
    items_.push_back(std::move(value));  // on bad_alloc `value` is untouched
    publish_size();
    return SendStatus::accepted;
  }

  // True only if a receive() now would answer `empty`, seen without the
  // lock.  Whatever was sent before this call (in the happens-before sense)
  // is counted, so the answer is never stale with respect to it.  A closed
  // channel is never "surely empty": only the locked look may tell a
  // receiver `closed`.
  // The size is read first: a closed flag read after it, still clear, was
  // clear when the size was read too (the flag is never cleared), so "empty
  // and open" held together at that moment.  In the other order a close()
  // between the two looks would let an empty answer follow a closed one.
  [[nodiscard]] bool surely_empty() const noexcept {
    return published_size_.load() == 0 && !published_closed_.load();
  }

  // Takes the lock.  A caller that must prepare something before a value
  // may leave (the result object that carries it) asks surely_empty() first.
  Received<T> receive() QV_EXCLUDES(mutex_) {
    Received<T> out;
    LockGuard<Lock> lock(mutex_);
    if (!items_.empty()) {
      out.status = RecvStatus::item;
      out.item = items_.pop_front();  // `out.item` was empty: nothing is released here
      publish_size();
    } else if (closed_) {
      out.status = RecvStatus::closed;
    }
    return out;
  }

  // Moves up to `limit` values to the back of `into` in one critical section,
  // keeping their order.  `into` is grown first, so nothing is lost if the
  // allocation fails.  Returns how many moved.
  std::size_t receive_into(BlockQueue<T>& into, std::size_t limit) QV_EXCLUDES(mutex_) {
    into.reserve_more(limit);
    LockGuard<Lock> lock(mutex_);
    std::size_t moved = 0;
    for (; moved < limit && !items_.empty(); ++moved) into.push_back(items_.pop_front());
    publish_size();
    return moved;
  }

  // Idempotent.  Sends that took the lock before it were accepted (or
  // refused as full) as usual; every later one is refused.
  void close() QV_EXCLUDES(mutex_) {
    LockGuard<Lock> lock(mutex_);
    closed_ = true;
    published_closed_.store(true);
  }

  // Once true, stays true; true as soon as a close() has set it.
  [[nodiscard]] bool is_closed() const noexcept { return published_closed_.load(); }

  std::size_t size() QV_EXCLUDES(mutex_) {
    LockGuard<Lock> lock(mutex_);
    return items_.size();
  }

  // The size as the last operation left it, without the lock: exact at the
  // moment of the load, so from above as the interface asks.  For callers
  // that only decide whether a locked operation is worth trying, or report
  // a snapshot.  Whatever happened before the caller is counted.
  [[nodiscard]] std::size_t size_from_above() const noexcept { return published_size_.load(); }

  // Releases every queued value, front to back, after the lock.
  void clear() QV_EXCLUDES(mutex_) {
    BlockQueue<T> gone;
    {
      LockGuard<Lock> lock(mutex_);
      gone.swap(items_);
      publish_size();
    }
  }

 private:
  void publish_size() QV_REQUIRES(mutex_) { published_size_.store(items_.size()); }

  Lock mutex_;
  BlockQueue<T> items_ QV_GUARDED_BY(mutex_);
  bool closed_ QV_GUARDED_BY(mutex_) = false;
  const std::uint64_t capacity_;
  // For the looks that take no lock.
  Published<std::size_t> published_size_;
  Published<bool> published_closed_;
};

}  // namespace quorvel
