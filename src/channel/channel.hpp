// A multi-producer multi-consumer first-in first-out channel with exactly one
// sending and one receiving end.
//
// When to use: handing values between threads without ever waiting for the
// other side.  Every operation is non-blocking and atomic with respect to the
// others; strict FIFO over all senders.
//
// Design: one block queue (sync/block_queue.hpp) under one short lock of the
// policy P (sync/lock_policy.hpp), shared by the two ends; every critical
// section does constant work.  A bounded channel reserves nothing for its
// capacity (capacity 2^64 - 1 costs what an unbounded one does); storage
// grows a block at a time and goes back as the queue drains.
//
// Ownership: a refused send hands the value back (the caller's variable still
// holds it).  Dropping either end disconnects the channel; the last end to go
// destroys the queued values front to back, outside any lock, since nobody
// else can reach them any more.  Values are never destroyed under the lock:
// for Python references that would run finalisers there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "sync/lock_policy.hpp"
#include "sync/block_queue.hpp"

namespace quorvel {

enum class SendStatus { accepted, full, disconnected };
enum class RecvStatus { item, empty, disconnected };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::empty;
  T item{};  // meaningful only when status is `item`
};

template <class T, class P = Concurrent>
class ChannelState {
 public:
  explicit ChannelState(std::uint64_t capacity) noexcept : capacity_(capacity) {}

  SendStatus send(T& value) QV_EXCLUDES(mutex_) {
    LockGuard<Lock> lock(mutex_);
    if (disconnected_) return SendStatus::disconnected;
    if (capacity_ != 0 && items_.size() >= capacity_) return SendStatus::full;
    items_.push_back(std::move(value));
    publish_size();
    return SendStatus::accepted;
  }

  Received<T> receive() QV_EXCLUDES(mutex_) {
    // An empty look takes no lock, so consumers polling an empty channel
    // leave the lock to the producers.  Whatever was sent before this call
    // (in the happens-before sense) is counted, so "empty" is never stale
    // with respect to it.
    if (size_unlocked() == 0 && !disconnected_published_.load(std::memory_order_relaxed)) {
      return {};
    }
    return receive_locked();
  }

  // receive() without the unlocked look, for a caller that has just made it.
  Received<T> receive_locked() QV_EXCLUDES(mutex_) {
    Received<T> out;
    LockGuard<Lock> lock(mutex_);
    if (!items_.empty()) {
      out.status = RecvStatus::item;
      out.item = items_.pop_front();  // `out.item` was empty: nothing is released here
      publish_size();
    } else if (disconnected_) {
      out.status = RecvStatus::disconnected;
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

  std::size_t size() QV_EXCLUDES(mutex_) {
    LockGuard<Lock> lock(mutex_);
    return items_.size();
  }

  // The size as the last operation left it, without the lock: for callers
  // that only decide whether a locked operation is worth trying.  Whatever
  // happened before the caller (in the happens-before sense) is counted.
  [[nodiscard]] std::size_t size_unlocked() const noexcept {
    return published_size_.load(std::memory_order_relaxed);
  }

  bool disconnected() QV_EXCLUDES(mutex_) {
    LockGuard<Lock> lock(mutex_);
    return disconnected_;
  }

  // Releases every queued value, front to back, after the lock.
  void clear() QV_EXCLUDES(mutex_) {
    BlockQueue<T> gone;
    {
      LockGuard<Lock> lock(mutex_);
      gone.swap(items_);
      publish_size();
    }
  }

  void disconnect() QV_EXCLUDES(mutex_) {
    LockGuard<Lock> lock(mutex_);
    disconnected_ = true;
    disconnected_published_.store(true, std::memory_order_relaxed);
  }

 private:
  using Lock = typename P::Lock;
  Lock mutex_;
  BlockQueue<T> items_ QV_GUARDED_BY(mutex_);
  bool disconnected_ QV_GUARDED_BY(mutex_) = false;
  const std::uint64_t capacity_;  // 0: unbounded
  // Copies written only under the lock (plain stores, not read-modify-writes)
  // for looks that take no lock.
  std::atomic<std::size_t> published_size_{0};
  std::atomic<bool> disconnected_published_{false};

  void publish_size() QV_REQUIRES(mutex_) {
    published_size_.store(items_.size(), std::memory_order_relaxed);
  }
};

// Common to both ends: unique ownership of one side of the shared state.
template <class T, class P = Concurrent>
class ChannelEnd {
 public:
  ChannelEnd() noexcept = default;
  explicit ChannelEnd(std::shared_ptr<ChannelState<T, P>> state) noexcept : state_(std::move(state)) {}
  ChannelEnd(ChannelEnd&&) noexcept = default;
  ChannelEnd& operator=(ChannelEnd&& other) noexcept {
    ChannelEnd old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~ChannelEnd() { drop(); }

  // Disconnects the channel; if this was the last end, the queued values go.
  void drop() {
    if (!state_) return;
    state_->disconnect();
    state_.reset();
  }

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }
  // Precondition for the rest: the end has not been dropped.
  [[nodiscard]] std::size_t size() const { return state_->size(); }
  [[nodiscard]] std::size_t size_unlocked() const noexcept { return state_->size_unlocked(); }
  [[nodiscard]] bool disconnected() const { return state_->disconnected(); }

 protected:
  std::shared_ptr<ChannelState<T, P>> state_;
};

template <class T, class P = Concurrent>
class Sender : public ChannelEnd<T, P> {
 public:
  using ChannelEnd<T, P>::ChannelEnd;
  // On `accepted` the value has moved in; otherwise `value` still holds it.
  SendStatus try_send(T& value) const { return this->state_->send(value); }
};

template <class T, class P = Concurrent>
class Receiver : public ChannelEnd<T, P> {
 public:
  using ChannelEnd<T, P>::ChannelEnd;
  [[nodiscard]] Received<T> try_recv() const { return this->state_->receive(); }
  std::size_t try_recv_into(BlockQueue<T>& into, std::size_t limit) const {
    return this->state_->receive_into(into, limit);
  }
};

// capacity 0 makes an unbounded channel.
template <class T, class P = Concurrent>
std::pair<Sender<T, P>, Receiver<T, P>> make_channel(std::uint64_t capacity) {
  auto state = std::make_shared<ChannelState<T, P>>(capacity);
  return {Sender<T, P>(state), Receiver<T, P>(std::move(state))};
}

}  // namespace quorvel
