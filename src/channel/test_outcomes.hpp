// For the channel cores' native tests: values that name their sender and
// their place in its order, and the check of what the receivers of a round
// saw (every accepted item once, each sender's in its order).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel/channel_interface.hpp"
#include "sync/block_queue.hpp"
#include "sync/test_rounds.hpp"

namespace quorvel::testing {

// Sender s's q-th item.  kBroken is no item: what a receiver records for a
// value that arrived damaged.
inline constexpr std::uint32_t kSeqBits = 20;
inline constexpr std::uint32_t kBroken = ~std::uint32_t{0};
inline std::uint32_t item(std::uint32_t sender, std::uint32_t seq) {
  return sender << kSeqBits | seq;
}
inline std::uint32_t sender_of(std::uint32_t v) { return v >> kSeqBits; }
inline std::uint32_t seq_of(std::uint32_t v) { return v & ((1u << kSeqBits) - 1); }

// What the receivers of one round saw, each in the order it received.
struct Seen {
  std::vector<std::vector<std::uint32_t>> by_receiver;
  std::size_t senders = 0;

  // Faults: an item seen twice or never, one sender's items out of order
  // within a receiver, or one never accepted (or damaged).  `accepted[s]` is
  // how many of sender s's sends were accepted: its items 0..accepted[s]-1.
  [[nodiscard]] std::string faults(const std::vector<std::size_t>& accepted) const {
    std::vector<std::vector<int>> times(senders);
    for (std::size_t s = 0; s < senders; ++s) times[s].assign(accepted[s], 0);
    std::size_t out_of_order = 0;
    std::size_t unknown = 0;
    for (const auto& mine : by_receiver) {
      std::vector<std::int64_t> last(senders, -1);
      for (std::uint32_t v : mine) {
        const std::uint32_t s = sender_of(v);
        const std::uint32_t q = seq_of(v);
        if (v == kBroken || s >= senders || q >= accepted[s]) {
          ++unknown;
          continue;
        }
        ++times[s][q];
        if (static_cast<std::int64_t>(q) <= last[s]) ++out_of_order;
        last[s] = q;
      }
    }
    std::size_t not_once = 0;
    for (const auto& counts : times) {
      not_once += static_cast<std::size_t>(
          std::count_if(counts.begin(), counts.end(), [](int n) { return n != 1; }));
    }
    if (out_of_order + unknown + not_once == 0) return {};
    return std::to_string(not_once) + " not received once, " + std::to_string(out_of_order) +
           " out of sender order, " + std::to_string(unknown) + " never accepted or damaged";
  }
};

// The receivers of one round.  Each receives until told closed, and then
// says so in `told`: the queue was empty and closed then, so a receive that
// begins after it must find nothing (`late` counts what they found).
struct Receiving {
  std::atomic<bool> told{false};
  std::atomic<std::size_t> late{0};
};

// Receives until told closed, one at a time or in batches of `batch`,
// handing each value to `sink`.  Answers false if the round hung.
template <class T, class Ch, class Sink>
bool receive_until_closed(Ch& channel, std::size_t batch, Sink&& sink, Receiving& round,
                          Clock::time_point hung) {
  BlockQueue<T> got;
  for (;;) {
    const bool after_told = round.told.load(std::memory_order_acquire);
    if (batch != 0) {
      if (channel.receive_into(got, batch) == 0) {
        // Nothing is accepted once the channel shows closed, so one more
        // empty batch means empty for good.
        if (channel.is_closed() && channel.receive_into(got, batch) == 0) {
          round.told.store(true, std::memory_order_release);
          return true;
        }
        std::this_thread::yield();
      }
      if (after_told) round.late.fetch_add(got.size());
      while (!got.empty()) sink(got.pop_front());
    } else {
      Received<T> r = channel.receive();
      if (r.status == RecvStatus::closed) {
        round.told.store(true, std::memory_order_release);
        return true;
      }
      if (r.status == RecvStatus::item) {
        if (after_told) round.late.fetch_add(1);
        sink(std::move(r.item));
      } else {
        std::this_thread::yield();
      }
    }
    if (Clock::now() > hung) return false;
  }
}

}  // namespace quorvel::testing
