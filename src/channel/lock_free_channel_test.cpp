// Outcomes of the lock-free channel under many threads, round after round,
// with blocks of one cell (every claim installs a block), of three after a
// first of two, of five after two and four, of eight after one, two and
// four, and the default.  The tests it shares with the locked core are in channel_test.cpp.
#include "channel/lock_free_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/block_queue.hpp"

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

using Clock = std::chrono::steady_clock;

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

// A value names its sender and its place in that sender's order; it packs
// into a cell as it is, with no allocation.
constexpr std::uint32_t kSeqBits = 20;
std::uint32_t item(std::uint32_t sender, std::uint32_t seq) { return sender << kSeqBits | seq; }
std::uint32_t sender_of(std::uint32_t v) { return v >> kSeqBits; }
std::uint32_t seq_of(std::uint32_t v) { return v & ((1u << kSeqBits) - 1); }

// A round that takes this long has hung: it stops, and is not counted.  Far
// above what a slow run takes (20 s was reached by a passing run on two busy
// cores under a sanitizer), so that it ends only a hang.
constexpr auto kHung = std::chrono::seconds(300);

// Runs rounds until at least `floor` are done and `budget` has passed, or
// `most` are done.  A round answers false if it hung.  Reports the rounds
// run; the test fails if a hung round left fewer than the floor.
struct Rounds {
  std::size_t floor;
  std::size_t most;
  std::chrono::milliseconds budget;

  template <class F>
  void run(F&& round) const {
    const auto end = Clock::now() + budget;
    std::size_t done = 0;
    while (done < most && (done < floor || Clock::now() < end)) {
      if (!round(done)) break;
      ++done;
    }
    ::testing::Test::RecordProperty("rounds", static_cast<int>(done));
    std::printf("[   rounds ] %zu (floor %zu)\n", done, floor);
    EXPECT_GE(done, floor) << "a round hung";
  }
};

void join(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
  threads.clear();
}

// What the receivers of one round saw.
struct Seen {
  std::vector<std::vector<std::uint32_t>> by_receiver;
  std::size_t senders = 0;

  // Faults: an item seen twice or never, or one sender's items out of
  // order within a receiver.  `accepted[s]` is how many of sender s's
  // sends were accepted: its items 0..accepted[s]-1.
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
        if (s >= senders || q >= accepted[s]) {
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
           " out of sender order, " + std::to_string(unknown) + " never accepted";
  }
};

// Receives until told closed, one at a time or in batches of `batch`.
// Answers false if the round hung.
template <class Ch>
bool receive_until_closed(Ch& channel, std::size_t batch, std::vector<std::uint32_t>& mine,
                          Clock::time_point hung) {
  BlockQueue<std::uint32_t> got;
  for (;;) {
    if (batch != 0) {
      if (channel.receive_into(got, batch) == 0) {
        // Nothing is accepted once the channel shows closed, so one more
        // empty batch means empty for good.
        if (channel.is_closed() && channel.receive_into(got, batch) == 0) return true;
        std::this_thread::yield();
      }
      while (!got.empty()) mine.push_back(got.pop_front());
    } else {
      const Received<std::uint32_t> r = channel.receive();
      if (r.status == RecvStatus::closed) return true;
      if (r.status == RecvStatus::item) {
        mine.push_back(r.item);
      } else {
        std::this_thread::yield();
      }
    }
    if (Clock::now() > hung) return false;
  }
}

// Senders retry a full send; once all are done the channel is closed while
// receivers still run.  Half the receivers take batches.  A watcher checks
// the size against the capacity all along.
struct StressCase {
  std::uint64_t capacity;
  std::size_t batch;  // 0: every receiver takes one at a time
};

TYPED_TEST(LockFreeChannelThreads, EveryAcceptedItemArrivesOnceInSenderOrderWithinCapacity) {
  constexpr std::size_t kSenders = 4;
  constexpr std::size_t kReceivers = 4;
  constexpr std::size_t kPerSender = 3000;
  for (const StressCase c :
       {StressCase{0, 0}, StressCase{0, 5}, StressCase{6, 0}, StressCase{6, 64}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", batch " + std::to_string(c.batch));
    Rounds{.floor = 4, .most = 200, .budget = std::chrono::milliseconds(400)}.run([&](std::size_t) {
      ChannelOf<TypeParam> channel(c.capacity);
      const auto hung = Clock::now() + kHung;
      std::atomic<bool> sending{true};
      std::atomic<bool> ok{true};
      std::atomic<std::size_t> over_capacity{0};
      std::atomic<std::size_t> bad_refusals{0};
      Seen seen{.by_receiver = std::vector<std::vector<std::uint32_t>>(kReceivers),
                .senders = kSenders};
      std::latch start(kSenders + kReceivers + 1);
      std::vector<std::thread> senders;
      std::vector<std::thread> others;
      for (std::uint32_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
          start.arrive_and_wait();
          for (std::uint32_t q = 0; q < kPerSender; ++q) {
            std::uint32_t v = item(s, q);
            for (SendStatus st = channel.send(v); st != SendStatus::accepted;
                 st = channel.send(v)) {
              if (st == SendStatus::closed || v != item(s, q)) bad_refusals.fetch_add(1);
              if (st == SendStatus::closed || Clock::now() > hung) {
                ok.store(false);
                return;
              }
              std::this_thread::yield();
            }
          }
        });
      }
      for (std::size_t r = 0; r < kReceivers; ++r) {
        others.emplace_back([&, r] {
          start.arrive_and_wait();
          if (!receive_until_closed(channel, r % 2 == 1 ? c.batch : 0, seen.by_receiver[r], hung)) {
            ok.store(false);
          }
        });
      }
      others.emplace_back([&] {
        start.arrive_and_wait();
        while (sending.load(std::memory_order_acquire)) {
          const std::size_t locked_look = channel.size();
          const std::size_t quick_look = channel.size_from_above();
          if (c.capacity != 0 && std::max(locked_look, quick_look) > c.capacity)
            over_capacity.fetch_add(1);
          std::this_thread::yield();
        }
      });
      join(senders);
      sending.store(false, std::memory_order_release);
      channel.close();
      join(others);
      EXPECT_EQ(over_capacity.load(), 0u) << "size seen above the capacity";
      EXPECT_EQ(bad_refusals.load(), 0u) << "a refusal that did not hand the value back";
      EXPECT_EQ(channel.size(), 0u);
      EXPECT_EQ(seen.faults(std::vector<std::size_t>(kSenders, kPerSender)), "");
      return ok.load() && !::testing::Test::HasFailure();
    });
  }
}

// close() lands while senders send and receivers receive.  A sender that
// saw close() return before its send began must be refused; every send
// accepted is received exactly once, in its sender's order; the channel
// ends empty and says closed.
TYPED_TEST(LockFreeChannelThreads, NothingIsAcceptedOnceCloseHasReturned) {
  constexpr std::size_t kSenders = 4;
  constexpr std::size_t kReceivers = 2;
  constexpr std::size_t kReceiveBeforeClose = 40;
  Rounds{.floor = 40, .most = 2000, .budget = std::chrono::milliseconds(1500)}.run(
      [&](std::size_t round) {
        ChannelOf<TypeParam> channel(round % 2 == 0 ? 0 : 4);
        const auto hung = Clock::now() + kHung;
        std::atomic<bool> close_returned{false};
        std::atomic<std::size_t> received{0};
        std::atomic<std::size_t> late{0};
        std::atomic<bool> ok{true};
        std::vector<std::size_t> accepted(kSenders, 0);
        Seen seen{.by_receiver = std::vector<std::vector<std::uint32_t>>(kReceivers),
                  .senders = kSenders};
        std::latch start(kSenders + kReceivers + 1);
        std::vector<std::thread> threads;
        for (std::uint32_t s = 0; s < kSenders; ++s) {
          threads.emplace_back([&, s] {
            start.arrive_and_wait();
            for (std::uint32_t q = 0;;) {
              const bool after_close = close_returned.load(std::memory_order_acquire);
              std::uint32_t v = item(s, q);
              const SendStatus st = channel.send(v);
              if (st == SendStatus::accepted) {
                if (after_close) late.fetch_add(1);
                accepted[s] = ++q;
              } else if (st == SendStatus::closed) {
                return;
              }
              if (Clock::now() > hung) {
                ok.store(false);
                return;
              }
            }
          });
        }
        for (std::size_t r = 0; r < kReceivers; ++r) {
          threads.emplace_back([&, r] {
            start.arrive_and_wait();
            // The batch receiver counts as it goes, so that the closer waits
            // for items seen by either.
            auto& mine = seen.by_receiver[r];
            BlockQueue<std::uint32_t> got;
            for (;;) {
              if (r == 1) {
                const std::size_t n = channel.receive_into(got, 3);
                received.fetch_add(n, std::memory_order_relaxed);
                while (!got.empty()) mine.push_back(got.pop_front());
                if (n == 0 && channel.is_closed() && channel.receive_into(got, 3) == 0) return;
              } else {
                const Received<std::uint32_t> rv = channel.receive();
                if (rv.status == RecvStatus::closed) return;
                if (rv.status == RecvStatus::item) {
                  mine.push_back(rv.item);
                  received.fetch_add(1, std::memory_order_relaxed);
                }
              }
              if (Clock::now() > hung) {
                ok.store(false);
                return;
              }
            }
          });
        }
        threads.emplace_back([&] {
          start.arrive_and_wait();
          while (received.load(std::memory_order_relaxed) < kReceiveBeforeClose &&
                 Clock::now() < hung) {
            std::this_thread::yield();
          }
          channel.close();
          close_returned.store(true, std::memory_order_release);
        });
        join(threads);
        EXPECT_EQ(late.load(), 0u) << "sends accepted after close() had returned";
        EXPECT_EQ(channel.size(), 0u);
        EXPECT_EQ(channel.receive().status, RecvStatus::closed);
        EXPECT_EQ(seen.faults(accepted), "");
        return ok.load() && !::testing::Test::HasFailure();
      });
}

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
    Rounds{.floor = 5, .most = 100, .budget = std::chrono::milliseconds(300)}.run([&](std::size_t) {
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
          if (!receive_until_closed(channel, r % 2 == 1 ? c.batch : 0, seen.by_receiver[r], hung)) {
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
  Rounds{.floor = 3, .most = 50, .budget = std::chrono::milliseconds(500)}.run([&](std::size_t) {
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
  Rounds{.floor = 3, .most = 100, .budget = std::chrono::milliseconds(400)}.run(
      [&](std::size_t round) {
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
