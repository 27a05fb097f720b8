#include "channel/channel.hpp"
#include "channel/lock_free_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "channel/test_outcomes.hpp"
#include "sync/block_queue.hpp"
#include "sync/test_ids.hpp"
#include "sync/test_rounds.hpp"
#include "sync/test_tracked.hpp"

namespace quorvel {
namespace {

using testing::Clock;
using testing::DeathLog;
using testing::item;
using testing::join;
using testing::kBroken;
using testing::kHung;
using testing::run_rounds;
using testing::Seen;
using testing::Tracked;

// Every test here runs against both cores: the locked one and the lock-free
// one (the single-threaded tests with blocks of three cells after a first of
// two, so that short tests cross block boundaries too).
struct LockedCore {
  template <class T>
  using Of = Channel<T, Concurrent>;
  static std::string name() { return "Locked"; }
};
template <std::size_t Cells, std::size_t First>
struct LockFreeCore {
  template <class T>
  using Of = LockFreeChannel<T, Concurrent, Cells, First>;
  static std::string name() {
    return "LockFree" + std::to_string(Cells) + "First" + std::to_string(First);
  }
};
using Cores = ::testing::Types<LockedCore, LockFreeCore<3, 2>>;
struct Names {
  template <class Case>
  static std::string GetName(int) {
    return Case::name();
  }
};

template <class Core>
class ChannelTest : public ::testing::Test {};
TYPED_TEST_SUITE(ChannelTest, Cores, Names);

// Queues values 0..count-1, all of which must be accepted.
template <class C>
void send_ids(C& channel, DeathLog& deaths, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    Tracked value(deaths, i);
    // A fatal assertion leaves only this helper, not the test that called it, which is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(channel.send(value), SendStatus::accepted);
  }
}

using testing::iota;

// Stops at the first answer that is not an item, so empty and closed end it alike; a caller that
// cares which one it was must receive once more.
template <class C>
std::vector<std::size_t> receive_all(C& channel) {
  std::vector<std::size_t> ids;
  for (auto got = channel.receive(); got.status == RecvStatus::item; got = channel.receive()) {
    ids.push_back(got.item.id());
  }
  return ids;
}

TYPED_TEST(ChannelTest, DeliversInSendOrderAndHandsBackRefusedValues) {
  typename TypeParam::template Of<std::unique_ptr<int>> channel(2);
  for (int i = 0; i < 2; ++i) {
    auto value = std::make_unique<int>(i);
    ASSERT_EQ(channel.send(value), SendStatus::accepted);
    EXPECT_EQ(value, nullptr);
  }
  auto refused = std::make_unique<int>(2);
  // The address is kept to show that the very same object comes back, not an equal copy.
  int* const refused_at = refused.get();
  ASSERT_EQ(channel.send(refused), SendStatus::full);
  ASSERT_EQ(refused.get(), refused_at);
  EXPECT_EQ(*refused, 2);
  EXPECT_EQ(channel.size(), 2u);
  EXPECT_FALSE(channel.surely_empty());
  for (int i = 0; i < 2; ++i) {
    auto got = channel.receive();
    ASSERT_EQ(got.status, RecvStatus::item);
    EXPECT_EQ(*got.item, i);
  }
  EXPECT_TRUE(channel.surely_empty());
  EXPECT_EQ(channel.receive().status, RecvStatus::empty);
  // Draining has made room again, and the variable that was refused can be sent as it stands.
  EXPECT_EQ(channel.send(refused), SendStatus::accepted);
}

TYPED_TEST(ChannelTest, HugeCapacityReservesNothingAndNeverFills) {
  // A core that sized its storage by the capacity, or added to it, would fail or wrap around at
  // this value.
  typename TypeParam::template Of<int> channel(std::numeric_limits<std::uint64_t>::max());
  for (int i = 0; i < 10'000; ++i) {
    int value = i;
    ASSERT_EQ(channel.send(value), SendStatus::accepted);
  }
  EXPECT_EQ(channel.size(), 10'000u);
}

TYPED_TEST(ChannelTest, ClosedTakesPrecedenceOverFull) {
  for (std::uint64_t capacity : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}}) {
    SCOPED_TRACE(capacity);
    DeathLog deaths;
    typename TypeParam::template Of<Tracked> channel(capacity);
    // Capacities 1 and 3 are filled exactly, so both reasons to refuse hold at once after the
    // close; 0 means unbounded, where five items stand in for a full queue.
    const std::size_t fill = capacity == 0 ? 5 : static_cast<std::size_t>(capacity);
    ASSERT_NO_FATAL_FAILURE(send_ids(channel, deaths, fill));
    channel.close();
    EXPECT_TRUE(channel.is_closed());
    Tracked refused(deaths, 7);
    EXPECT_EQ(channel.send(refused), SendStatus::closed);
    EXPECT_TRUE(refused.live());
    EXPECT_EQ(refused.id(), 7u);
    EXPECT_EQ(channel.size(), fill);
  }
}

TYPED_TEST(ChannelTest, ClosedChannelDrainsQueuedItemsBeforeReportingClosed) {
  DeathLog deaths;
  typename TypeParam::template Of<Tracked> channel(0);
  ASSERT_NO_FATAL_FAILURE(send_ids(channel, deaths, 6));
  channel.close();
  channel.close();

  auto first = channel.receive();
  ASSERT_EQ(first.status, RecvStatus::item);
  EXPECT_EQ(first.item.id(), 0u);
  BlockQueue<Tracked> batch;
  // Of the ids 0 to 5, the single receive took 0, this batch takes 1 and 2, and receive_all gets
  // 3, 4 and 5.
  EXPECT_EQ(channel.receive_into(batch, 2), 2u);
  EXPECT_EQ(receive_all(channel), iota(3, 6));
  // Empty and closed: never "surely empty", always told closed.
  EXPECT_FALSE(channel.surely_empty());
  // Asked twice, because telling one receiver must not use up the closed answer.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(channel.receive().status, RecvStatus::closed);
  EXPECT_EQ(channel.receive_into(batch, 4), 0u);
  EXPECT_EQ(batch.pop_front().id(), 1u);
  EXPECT_EQ(batch.pop_front().id(), 2u);
}

TYPED_TEST(ChannelTest, DestructionReleasesQueuedValuesOnceFrontToBack) {
  // Declared outside the block so that it outlives the channel, whose destructor still reports
  // deaths to it.
  DeathLog deaths;
  {
    typename TypeParam::template Of<Tracked> channel(0);
    std::size_t next = 0;
    // Some received first, so that the front is not the start of the storage.
    for (; next < 6; ++next) {
      Tracked value(deaths, next);
      ASSERT_EQ(channel.send(value), SendStatus::accepted);
    }
    EXPECT_EQ(receive_all(channel), iota(0, 6));
    for (; next < 40; ++next) {
      Tracked value(deaths, next);
      ASSERT_EQ(channel.send(value), SendStatus::accepted);
    }
    // Each result is a temporary that dies at the end of its statement, so ids 6 to 9 are in the
    // log before the order is checked.
    for (std::size_t i = 6; i < 10; ++i) EXPECT_EQ(channel.receive().item.id(), i);
    ASSERT_EQ(deaths.order(), iota(0, 10));
    channel.close();
    EXPECT_EQ(deaths.total(), 10u) << "closing must not destroy queued values";
  }
  EXPECT_EQ(deaths.order(), iota(0, 40));
  EXPECT_TRUE(deaths.not_destroyed_once(40).empty());
}

TYPED_TEST(ChannelTest, ReceiveIntoAppendsInOrderUpToTheLimit) {
  DeathLog deaths;
  typename TypeParam::template Of<Tracked> channel(0);
  ASSERT_NO_FATAL_FAILURE(send_ids(channel, deaths, 10));
  BlockQueue<Tracked> batch;
  // An id outside 0 to 9 marks what was in the batch beforehand; it must stay in front, giving 1 +
  // 4 + 6 = 11 values in the end.
  batch.push_back(Tracked(deaths, 19));
  EXPECT_EQ(channel.receive_into(batch, 0), 0u);
  EXPECT_EQ(channel.receive_into(batch, 4), 4u);
  EXPECT_EQ(channel.size(), 6u);
  EXPECT_EQ(channel.receive_into(batch, 100), 6u);
  EXPECT_EQ(channel.receive_into(batch, 100), 0u);
  EXPECT_EQ(channel.receive().status, RecvStatus::empty);
  ASSERT_EQ(batch.size(), 11u);
  EXPECT_EQ(batch.pop_front().id(), 19u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(batch.pop_front().id(), i);
}

// The stress suite: each core, with values that the lock-free core packs
// into a cell as they are (an integer, a raw pointer) and values it carries
// in a heap box of their own (a move-only struct), under the same races and
// the same outcomes: every accepted item received once, each sender's in
// its order, a refused value handed back untouched, no send accepted once
// close() has returned or a receiver was told closed, never above the
// capacity.  The lock-free core runs with blocks of one cell (every claim
// installs a block), of three after a first of two, of five after two and
// four, of eight after one, two and four, and the default.

// The values of one round.  Each names its sender and its place in that
// sender's order (testing::item); id_of() answers kBroken for one that
// arrived damaged.

// Integers, packed as they are.
struct PackedValues {
  using T = std::uint32_t;
  static std::string name() { return "Packed"; }
  explicit PackedValues(std::size_t) {}
  T make(std::uint32_t, std::uint32_t id) { return id; }
  static std::uint32_t id_of(const T& v) { return v; }
  static bool holds(const T& v, std::uint32_t id) { return v == id; }
  static bool given_up(const T&) { return true; }  // a copy stays: nothing to move out
  [[nodiscard]] std::string left() const { return {}; }
};

// Raw pointers, packed as they are, to slots each sender adds as it goes.
struct PointerValues {
  struct alignas(8) Slot {
    std::uint32_t id;
  };
  using T = const Slot*;
  static std::string name() { return "Pointer"; }
  explicit PointerValues(std::size_t senders) : slots(senders) {}
  T make(std::uint32_t sender, std::uint32_t id) { return &slots[sender].emplace_back(Slot{id}); }
  static std::uint32_t id_of(const T& v) { return v != nullptr ? v->id : kBroken; }
  static bool holds(const T& v, std::uint32_t id) { return v != nullptr && v->id == id; }
  static bool given_up(const T&) { return true; }
  [[nodiscard]] std::string left() const { return {}; }

  std::vector<std::deque<Slot>> slots;  // slots[s]: only sender s adds to it
};

// A move-only struct, too big for a cell: the lock-free core boxes it.  Its
// payload says whether it arrived whole, and the round counts the live
// ones (relaxed: the count orders nothing that ThreadSanitizer would see).
class Boxed {
 public:
  Boxed() noexcept = default;
  Boxed(std::atomic<std::int64_t>& live, std::uint32_t id) noexcept
      : live_(&live), id_(id), check_(~id) {
    live.fetch_add(1, std::memory_order_relaxed);
  }
  Boxed(Boxed&& other) noexcept
      : live_(std::exchange(other.live_, nullptr)), id_(other.id_), check_(other.check_) {}
  Boxed& operator=(Boxed&& other) noexcept {
    if (this != &other) {
      release();
      live_ = std::exchange(other.live_, nullptr);
      id_ = other.id_;
      check_ = other.check_;
    }
    return *this;
  }
  Boxed(const Boxed&) = delete;
  Boxed& operator=(const Boxed&) = delete;
  ~Boxed() { release(); }

  [[nodiscard]] bool live() const noexcept { return live_ != nullptr; }
  [[nodiscard]] bool holds(std::uint32_t id) const noexcept {
    return live_ != nullptr && id_ == id && check_ == ~id;
  }
  [[nodiscard]] std::uint32_t id() const noexcept { return id_; }

 private:
  void release() noexcept {
    if (live_ != nullptr) live_->fetch_sub(1, std::memory_order_relaxed);
  }

  std::atomic<std::int64_t>* live_ = nullptr;
  std::uint32_t id_ = 0;
  std::uint32_t check_ = 0;
};

struct BoxedValues {
  using T = Boxed;
  static std::string name() { return "Boxed"; }
  explicit BoxedValues(std::size_t) {}
  T make(std::uint32_t, std::uint32_t id) { return Boxed(live, id); }
  static std::uint32_t id_of(const T& v) { return v.holds(v.id()) ? v.id() : kBroken; }
  static bool holds(const T& v, std::uint32_t id) { return v.holds(id); }
  static bool given_up(const T& v) { return !v.live(); }
  // Once the channel is gone every value made must have been released once.
  [[nodiscard]] std::string left() const {
    const std::int64_t n = live.load();
    return n == 0 ? std::string() : std::to_string(n) + " values alive (below 0: released twice)";
  }

  std::atomic<std::int64_t> live{0};
};

template <class Core, class V>
struct Stress {
  template <class T>
  using Of = typename Core::template Of<T>;
  using Values = V;
  static std::string name() { return Core::name() + V::name(); }
};
// Pointers and boxes differ from integers only in how a value enters and
// leaves a cell: they run where blocks are smallest, and boxes also where
// the full-size blocks are (mapped, and discarded in the destructor).
using StressCases = ::testing::Types<
    Stress<LockedCore, PackedValues>, Stress<LockedCore, BoxedValues>,
    Stress<LockFreeCore<1, 1>, PackedValues>, Stress<LockFreeCore<1, 1>, PointerValues>,
    Stress<LockFreeCore<1, 1>, BoxedValues>, Stress<LockFreeCore<3, 2>, PackedValues>,
    Stress<LockFreeCore<3, 2>, PointerValues>, Stress<LockFreeCore<3, 2>, BoxedValues>,
    Stress<LockFreeCore<5, 2>, PackedValues>, Stress<LockFreeCore<8, 1>, PackedValues>,
    Stress<LockFreeCore<kChannelCells, kChannelFirstCells>, PackedValues>,
    Stress<LockFreeCore<kChannelCells, kChannelFirstCells>, BoxedValues>>;

template <class Case>
class ChannelStress : public ::testing::Test {};
TYPED_TEST_SUITE(ChannelStress, StressCases, Names);

// Rounds of each test (each stress case), whatever the machine.
constexpr std::size_t kStressRounds = 10;
constexpr std::size_t kCloseRounds = 100;

// Senders retry a full send; once all are done the channel is closed while
// receivers still run.  Half the receivers take batches.  A watcher checks
// the size against the capacity all along.  Bounded, the receivers start
// once a send was refused as full, so that every round hands refusals back.
struct StressCase {
  std::uint64_t capacity;
  std::size_t batch;  // 0: every receiver takes one at a time
};

TYPED_TEST(ChannelStress, EveryAcceptedItemArrivesOnceInSenderOrderWithinCapacity) {
  using V = typename TypeParam::Values;
  using T = typename V::T;
  constexpr std::size_t kSenders = 4;
  constexpr std::size_t kReceivers = 4;
  constexpr std::uint32_t kPerSender = 2000;
  for (const StressCase c : {StressCase{0, 0}, StressCase{0, 5}, StressCase{6, 0},
                             StressCase{6, 64}, StressCase{64, 7}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", batch " + std::to_string(c.batch));
    run_rounds(kStressRounds, [&](std::size_t) {
      V values(kSenders);
      std::atomic<bool> ok{true};
      {
        typename TypeParam::template Of<T> channel(c.capacity);
        const auto hung = Clock::now() + kHung;
        std::atomic<bool> sending{true};
        std::atomic<bool> refused{c.capacity == 0};
        std::atomic<std::size_t> over_capacity{0};
        std::atomic<std::size_t> bad_sends{0};
        testing::Receiving receiving;
        Seen seen{.by_receiver = std::vector<std::vector<std::uint32_t>>(kReceivers),
                  .senders = kSenders};
        std::latch start(kSenders + 1);
        std::vector<std::thread> senders;
        std::vector<std::thread> others;
        for (std::uint32_t s = 0; s < kSenders; ++s) {
          senders.emplace_back([&, s] {
            start.arrive_and_wait();
            for (std::uint32_t q = 0; q < kPerSender; ++q) {
              T v = values.make(s, item(s, q));
              for (SendStatus st = channel.send(v); st != SendStatus::accepted;
                   st = channel.send(v)) {
                // Refused: full, bounded only, with the value handed back.
                if (st != SendStatus::full || c.capacity == 0 || !V::holds(v, item(s, q))) {
                  bad_sends.fetch_add(1);
                }
                if (st == SendStatus::closed || Clock::now() > hung) {
                  ok.store(false);
                  return;
                }
                refused.store(true, std::memory_order_release);
                std::this_thread::yield();
              }
              if (!V::given_up(v)) bad_sends.fetch_add(1);
            }
          });
        }
        for (std::size_t r = 0; r < kReceivers; ++r) {
          others.emplace_back([&, r] {
            // A wait for the refusal, not a decision: the bound ends a hang.
            while (!refused.load(std::memory_order_acquire)) {
              if (Clock::now() > hung) {
                ok.store(false);
                return;
              }
              std::this_thread::yield();
            }
            auto& mine = seen.by_receiver[r];
            if (!testing::receive_until_closed<T>(
                    channel, r % 2 == 1 ? c.batch : 0, [&](T&& v) { mine.push_back(V::id_of(v)); },
                    receiving, hung)) {
              ok.store(false);
            }
          });
        }
        others.emplace_back([&] {
          start.arrive_and_wait();
          while (sending.load(std::memory_order_acquire)) {
            const std::size_t locked_look = channel.size();
            const std::size_t quick_look = channel.size_from_above();
            if (c.capacity != 0 && std::max(locked_look, quick_look) > c.capacity) {
              over_capacity.fetch_add(1);
            }
            std::this_thread::yield();
          }
        });
        join(senders);
        sending.store(false, std::memory_order_release);
        channel.close();
        join(others);
        EXPECT_EQ(over_capacity.load(), 0u) << "size seen above the capacity";
        EXPECT_EQ(bad_sends.load(), 0u)
            << "a refusal that was not `full` of a bounded channel or did not hand the value "
               "back, or an acceptance that left it";
        EXPECT_EQ(channel.size(), 0u);
        EXPECT_EQ(receiving.late.load(), 0u) << "items received after a receiver was told closed";
        EXPECT_EQ(seen.faults(std::vector<std::size_t>(kSenders, kPerSender)), "");
      }
      EXPECT_EQ(values.left(), "");
      return ok.load() && !::testing::Test::HasFailure();
    });
  }
}

// close() lands while senders send and receivers receive, one at a time
// and in batches.  A send that began after close() had returned, or after
// a receiver was told closed (which then stops for good: the item would be
// stranded), must be refused; every accepted send is received exactly once,
// in its sender's order; the channel ends empty and says closed.
TYPED_TEST(ChannelStress, NoSendIsAcceptedOnceCloseHasReturnedOrAReceiverWasToldClosed) {
  using V = typename TypeParam::Values;
  using T = typename V::T;
  constexpr std::size_t kSenders = 4;
  constexpr std::size_t kReceivers = 2;
  // The close lands after the receivers have seen this many items, so that
  // it meets senders in full flight.
  constexpr std::size_t kReceiveBeforeClose = 16;
  // A sender waits while the channel holds more than this, so that a round
  // stays short however the scheduler favours the senders; and stops at the
  // last sequence number an item has.
  constexpr std::size_t kAhead = 64;
  constexpr std::uint32_t kLastSeq = (1u << testing::kSeqBits) - 1;
  run_rounds(
      kCloseRounds, [&](std::size_t round) {
        V values(kSenders);
        std::atomic<bool> ok{true};
        {
          typename TypeParam::template Of<T> channel(round % 2 == 0 ? 0 : 4);
          const auto hung = Clock::now() + kHung;
          std::atomic<bool> close_returned{false};
          testing::Receiving receiving;
          std::atomic<std::size_t> received{0};
          std::atomic<std::size_t> late{0};
          std::atomic<std::size_t> bad_refusals{0};
          std::vector<std::size_t> accepted(kSenders, 0);
          Seen seen{.by_receiver = std::vector<std::vector<std::uint32_t>>(kReceivers),
                    .senders = kSenders};
          std::latch start(kSenders + kReceivers + 1);
          std::vector<std::thread> threads;
          for (std::uint32_t s = 0; s < kSenders; ++s) {
            threads.emplace_back([&, s] {
              start.arrive_and_wait();
              for (std::uint32_t q = 0; q < kLastSeq; accepted[s] = ++q) {
                // A wait for the receivers, not a decision: the bound ends a hang.
                while (channel.size_from_above() > kAhead) {
                  if (Clock::now() > hung) {
                    ok.store(false);
                    return;
                  }
                  std::this_thread::yield();
                }
                T v = values.make(s, item(s, q));
                for (;;) {
                  const bool after_end = close_returned.load(std::memory_order_acquire) ||
                                         receiving.told.load(std::memory_order_acquire);
                  const SendStatus st = channel.send(v);
                  if (st == SendStatus::accepted) {
                    if (after_end) late.fetch_add(1);
                    break;
                  }
                  if (!V::holds(v, item(s, q))) bad_refusals.fetch_add(1);
                  if (st == SendStatus::closed) return;
                  if (Clock::now() > hung) {
                    ok.store(false);
                    return;
                  }
                }
              }
            });
          }
          for (std::size_t r = 0; r < kReceivers; ++r) {
            threads.emplace_back([&, r] {
              start.arrive_and_wait();
              auto& mine = seen.by_receiver[r];
              if (!testing::receive_until_closed<T>(
                      channel, r == 1 ? 3 : 0,
                      [&](T&& v) {
                        mine.push_back(V::id_of(v));
                        received.fetch_add(1, std::memory_order_relaxed);
                      },
                      receiving, hung)) {
                ok.store(false);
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
          EXPECT_EQ(late.load(), 0u)
              << "sends accepted after close() had returned or a receiver was told closed";
          EXPECT_EQ(bad_refusals.load(), 0u) << "a refusal that did not hand the value back";
          EXPECT_EQ(channel.size(), 0u) << "accepted items that nobody will receive";
          EXPECT_EQ(receiving.late.load(), 0u) << "items received after a receiver was told closed";
          EXPECT_EQ(channel.receive().status, RecvStatus::closed);
          EXPECT_EQ(seen.faults(accepted), "");
        }
        EXPECT_EQ(values.left(), "");
        return ok.load() && !::testing::Test::HasFailure();
      });
}

}  // namespace
}  // namespace quorvel
