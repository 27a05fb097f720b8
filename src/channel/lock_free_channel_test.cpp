// What only the lock-free channel has (parked contenders, the blocks it
// keeps, its quick looks, its lap arithmetic), round after round, with
// blocks of one cell (every claim installs a block), of three after a first
// of two, of five after two and four, of eight after one, two and four, and
// the default.  The tests it shares with the locked core, its stress suite
// among them, are in channel_test.cpp.
#include "channel/lock_free_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/test_outcomes.hpp"
#include "sync/block_queue.hpp"
#include "sync/test_rounds.hpp"

namespace quorvel {

// Runs the channel's own parking on a test thread: it holds a side's lock as
// a parked contender does, from `held` until `release`, so that every claim
// tried meanwhile parks behind it.
struct LockFreeChannelProbe {
  template <class Ch>
  static void hold(Ch& channel, bool senders, std::latch& held, std::latch& release) {
    Ch::parked(senders ? channel.senders_ : channel.receivers_, [&] {
      held.count_down();
      release.wait();
      return 0;
    });
  }
};

namespace {

using testing::Clock;
using testing::item;
using testing::join;
using testing::kHung;
using testing::run_rounds;
using testing::Seen;

// Cells a block, and in the first block.
template <std::size_t N, std::size_t First = N>
struct CellsOf {
  static constexpr std::size_t value = N;
  static constexpr std::size_t first = First;
};
using CellCounts = ::testing::Types<CellsOf<1>, CellsOf<3, 2>, CellsOf<5, 2>, CellsOf<8, 1>,
                                    CellsOf<kChannelCells, kChannelFirstCells>>;
struct CellNames {
  template <class C>
  static std::string GetName(int) {
    return "Cells" + std::to_string(C::value) + "First" + std::to_string(C::first);
  }
};

template <class C>
class LockFreeChannelTest : public ::testing::Test {};
TYPED_TEST_SUITE(LockFreeChannelTest, CellCounts, CellNames);
template <class C>
class LockFreeChannelThreads : public ::testing::Test {};
TYPED_TEST_SUITE(LockFreeChannelThreads, CellCounts, CellNames);

template <class C, class T = std::uint32_t>
using ChannelOf = LockFreeChannel<T, Concurrent, C::value, C::first>;

// Rounds of each test (each case), whatever the machine.
constexpr std::size_t kParkedRounds = 20;
constexpr std::size_t kBurstRounds = 10;
constexpr std::size_t kLookRounds = 10;

// The module's mutex, counting the calls that have begun to take it: the
// lock policy of the channel below, so that a test knows when every
// contender is queued.
class QV_CAPABILITY("mutex") CountingMutex {
 public:
  static inline std::atomic<std::uint32_t> entered{0};
  void lock() QV_ACQUIRE() {
    entered.fetch_add(1);
    mutex_.lock();
  }
  void unlock() QV_RELEASE() { mutex_.unlock(); }

 private:
  Mutex mutex_;
};

// Contenders that park.  Each round, probe threads hold both sides' locks
// while the channel holds a few values, so that the first call of every
// sender and receiver parks; once all are queued (and, in some cases, after
// close() has returned) the locks go, and the calls run under them and
// beside the fast path of later ones.  Outcomes as in the stress test above:
// every accepted item once, in its sender's order, never above the
// capacity; with close() before the release, no queued send accepted.
struct ParkCase {
  std::uint64_t capacity;
  std::size_t batch;  // 0: every receiver takes one at a time
  bool close_while_queued;
};

TYPED_TEST(LockFreeChannelThreads, ParkedContendersKeepEveryOutcome) {
  constexpr std::size_t kSenders = 6;
  constexpr std::size_t kReceivers = 6;
  constexpr std::size_t kPerSender = 2000;
  constexpr std::uint32_t kQueued = kReceivers;  // one for each receiver's first call
  for (const ParkCase c : {ParkCase{0, 0, false}, ParkCase{0, 4, false}, ParkCase{8, 0, false},
                           ParkCase{8, 3, true}, ParkCase{0, 0, true}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", batch " + std::to_string(c.batch) +
                 (c.close_while_queued ? ", closed while queued" : ""));
    run_rounds(kParkedRounds, [&](std::size_t) {
      LockFreeChannel<std::uint32_t, ConcurrentOn<CountingMutex>, TypeParam::value,
                      TypeParam::first>
          channel(c.capacity);
      CountingMutex::entered.store(0);
      const auto hung = Clock::now() + kHung;
      std::atomic<bool> ok{true};
      std::atomic<std::size_t> over_capacity{0};
      std::vector<std::size_t> accepted(kSenders + 1, 0);
      for (std::uint32_t q = 0; q < kQueued; ++q) {
        std::uint32_t v = item(kSenders, q);
        EXPECT_EQ(channel.send(v), SendStatus::accepted);
      }
      accepted[kSenders] = kQueued;
      testing::Receiving receiving;
      Seen seen{.by_receiver = std::vector<std::vector<std::uint32_t>>(kReceivers),
                .senders = kSenders + 1};
      std::latch held(2);
      std::latch release(1);
      std::vector<std::thread> probes;
      for (const bool senders : {true, false}) {
        probes.emplace_back(
            [&, senders] { LockFreeChannelProbe::hold(channel, senders, held, release); });
      }
      held.wait();
      std::vector<std::thread> senders;
      std::vector<std::thread> receivers;
      for (std::uint32_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
          for (std::uint32_t q = 0; q < kPerSender;) {
            std::uint32_t v = item(s, q);
            const SendStatus st = channel.send(v);
            if (st == SendStatus::accepted) {
              accepted[s] = ++q;
              if (c.capacity != 0 && channel.size() > c.capacity) over_capacity.fetch_add(1);
            } else if (st == SendStatus::closed) {
              return;
            } else if (v != item(s, q) || Clock::now() > hung) {
              ok.store(false);
              return;
            } else {
              std::this_thread::yield();  // full
            }
          }
        });
      }
      for (std::size_t r = 0; r < kReceivers; ++r) {
        receivers.emplace_back([&, r] {
          auto& mine = seen.by_receiver[r];
          if (!testing::receive_until_closed<std::uint32_t>(
                  channel, r % 2 == 1 ? c.batch : 0, [&](std::uint32_t v) { mine.push_back(v); },
                  receiving, hung)) {
            ok.store(false);
          }
        });
      }
      // A wait for the queue to form, not a decision: the timeout ends a hang.
      while (CountingMutex::entered.load() != kSenders + kReceivers + 2) {
        if (Clock::now() > hung) {
          ok.store(false);
          break;
        }
        std::this_thread::yield();
      }
      if (c.close_while_queued) channel.close();
      release.count_down();
      join(probes);
      join(senders);
      channel.close();
      join(receivers);
      EXPECT_GE(channel.parked_sends(), kSenders + 1);
      EXPECT_GE(channel.parked_receives(), kReceivers + 1);
      EXPECT_EQ(over_capacity.load(), 0u) << "size seen above the capacity";
      if (c.close_while_queued) {
        EXPECT_EQ(std::count(accepted.begin(), accepted.end() - 1, 0u), kSenders)
            << "a send queued behind the lock was accepted after close() had returned";
      } else {
        std::vector<std::size_t> all(kSenders + 1, kPerSender);
        all[kSenders] = kQueued;
        EXPECT_EQ(accepted, all);
      }
      EXPECT_EQ(channel.size(), 0u);
      EXPECT_EQ(receiving.late.load(), 0u) << "items received after a receiver was told closed";
      EXPECT_EQ(seen.faults(accepted), "");
      return ok.load() && !::testing::Test::HasFailure();
    });
  }
}

// Bursts from many threads, drained by many: afterwards the channel holds
// the one block its head and tail share and at most one spare (none were it
// never used), however large the burst was.  The sanitizer's leak check sees blocks retired but
// never freed.
TYPED_TEST(LockFreeChannelThreads, DrainedBurstsKeepOneBlock) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kBurst = 5000;  // per thread
  ChannelOf<TypeParam, std::unique_ptr<std::uint32_t>> channel(0);
  EXPECT_EQ(channel.blocks_held(), 0u);
  run_rounds(kBurstRounds, [&](std::size_t) {
    const auto hung = Clock::now() + kHung;
    std::atomic<std::size_t> received{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::uint32_t q = 0; q < kBurst; ++q) {
          auto v = std::make_unique<std::uint32_t>(item(t, q));
          if (channel.send(v) != SendStatus::accepted) ok.store(false);
        }
      });
    }
    join(threads);
    const std::size_t held_full = channel.blocks_held();
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (received.load() < kThreads * kBurst) {
          if (channel.receive().status == RecvStatus::item) received.fetch_add(1);
          if (Clock::now() > hung) {
            ok.store(false);
            return;
          }
        }
      });
    }
    join(threads);
    EXPECT_GE(held_full, kThreads * kBurst / TypeParam::value);
    EXPECT_GE(channel.blocks_held(), 1u);
    EXPECT_LE(channel.blocks_held(), 2u);
    EXPECT_EQ(channel.size(), 0u);
    EXPECT_TRUE(channel.surely_empty());
    return ok.load() && !::testing::Test::HasFailure();
  });
}

// Every thread sends one value, looks, then receives one: from its send to
// its receive the channel holds at least one value, so no look may answer
// empty and no receive may find nothing.  A look that reads the tail before
// the head answers 0 when other threads' receives move the head past the
// tail it read in between.
TYPED_TEST(LockFreeChannelThreads, NoLookAnswersEmptyWhileAValueIsHeldThroughout) {
  constexpr std::size_t kThreads = 4;
  constexpr std::uint32_t kPerThread = 20'000;
  run_rounds(kLookRounds, [&](std::size_t round) {
    ChannelOf<TypeParam> channel(round % 2 == 0 ? 0 : 2 * kThreads);
    const auto hung = Clock::now() + kHung;
    std::atomic<bool> ok{true};
    std::atomic<std::size_t> quick_zero{0};
    std::atomic<std::size_t> size_zero{0};
    std::atomic<std::size_t> surely_empty{0};
    std::atomic<std::size_t> found_nothing{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (std::uint32_t q = 0; q < kPerThread; ++q) {
          std::uint32_t v = item(t, q);
          if (channel.send(v) != SendStatus::accepted) {
            ok.store(false);
            return;
          }
          if (channel.size_from_above() == 0) quick_zero.fetch_add(1, std::memory_order_relaxed);
          if (channel.size() == 0) size_zero.fetch_add(1, std::memory_order_relaxed);
          if (channel.surely_empty()) surely_empty.fetch_add(1, std::memory_order_relaxed);
          if (channel.receive().status != RecvStatus::item) {
            found_nothing.fetch_add(1, std::memory_order_relaxed);
          }
          if (Clock::now() > hung) {
            ok.store(false);
            return;
          }
        }
      });
    }
    join(threads);
    EXPECT_EQ(quick_zero.load(), 0u) << "size_from_above() answered 0";
    EXPECT_EQ(size_zero.load(), 0u) << "size() answered 0";
    EXPECT_EQ(surely_empty.load(), 0u) << "surely_empty() answered true";
    EXPECT_EQ(found_nothing.load(), 0u) << "receive() found nothing";
    return ok.load() && !::testing::Test::HasFailure();
  });
}

// A channel of fewer values than its first block holds allocates nothing;
// a long queue, once drained, keeps the block it stands in and the spare,
// however long it was.
TYPED_TEST(LockFreeChannelTest, MemoryFollowsTheQueue) {
  ChannelOf<TypeParam> channel(0);
  for (std::uint32_t v = 0; v + 1 < TypeParam::first; ++v) {
    std::uint32_t sent = v;
    ASSERT_EQ(channel.send(sent), SendStatus::accepted);
  }
  EXPECT_EQ(channel.blocks_held(), 0u);
  constexpr std::uint32_t kLong = 20 * TypeParam::value + 7;
  for (std::uint32_t v = 0; v < kLong; ++v) {
    std::uint32_t sent = v;
    ASSERT_EQ(channel.send(sent), SendStatus::accepted);
  }
  EXPECT_GE(channel.blocks_held(), kLong / TypeParam::value);
  channel.clear();
  EXPECT_GE(channel.blocks_held(), 1u);
  EXPECT_LE(channel.blocks_held(), 2u);
}

// Single-threaded: the lap arithmetic across block boundaries.
TYPED_TEST(LockFreeChannelTest, CapacityIsExactAcrossBlockBoundaries) {
  for (std::uint64_t capacity : {1u, 2u, 3u, 4u, 7u, 32u, 33u}) {
    SCOPED_TRACE(capacity);
    ChannelOf<TypeParam> channel(capacity);
    // Start the fill at different offsets within a block.
    for (std::uint32_t lead = 0; lead < 5; ++lead) {
      std::uint32_t v = lead;
      ASSERT_EQ(channel.send(v), SendStatus::accepted);
      ASSERT_EQ(channel.receive().item, lead);
    }
    std::uint32_t next = 0;
    for (;; ++next) {
      std::uint32_t v = next;
      if (channel.send(v) != SendStatus::accepted) {
        EXPECT_EQ(v, next) << "the refused value was not handed back";
        break;
      }
      ASSERT_LE(next, capacity);
    }
    EXPECT_EQ(next, capacity);
    EXPECT_EQ(channel.size(), capacity);
    EXPECT_EQ(channel.size_from_above(), capacity);
    EXPECT_EQ(channel.receive().item, 0u);
    std::uint32_t v = next;
    EXPECT_EQ(channel.send(v), SendStatus::accepted);
    EXPECT_EQ(channel.size(), capacity);
    BlockQueue<std::uint32_t> all;
    EXPECT_EQ(channel.receive_into(all, 100), capacity);
    for (std::uint32_t i = 1; i <= capacity; ++i) EXPECT_EQ(all.pop_front(), i);
    EXPECT_TRUE(channel.surely_empty());
    channel.close();
    EXPECT_FALSE(channel.surely_empty());
    EXPECT_EQ(channel.receive().status, RecvStatus::closed);
  }
}

}  // namespace
}  // namespace quorvel
