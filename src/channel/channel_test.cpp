#include "channel/channel.hpp"
#include "channel/lock_free_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sync/block_queue.hpp"
#include "sync/test_ids.hpp"
#include "sync/test_tracked.hpp"

namespace quorvel {
namespace {

using testing::DeathLog;
using testing::Tracked;

// Every test here runs against both cores: the locked one and the lock-free
// one (with blocks of three cells after a first of two, so that short
// tests cross block boundaries too).
struct LockedCore {
  template <class T>
  using Of = Channel<T, Concurrent>;
};
struct LockFreeCore {
  template <class T>
  using Of = LockFreeChannel<T, Concurrent, 3, 2>;
};
using Cores = ::testing::Types<LockedCore, LockFreeCore>;
struct CoreNames {
  template <class Core>
  static std::string GetName(int) {
    return std::is_same_v<Core, LockedCore> ? "Locked" : "LockFree";
  }
};

template <class Core>
class ChannelTest : public ::testing::Test {};
TYPED_TEST_SUITE(ChannelTest, Cores, CoreNames);

template <class Core>
class ChannelThreads : public ChannelTest<Core> {};
TYPED_TEST_SUITE(ChannelThreads, Cores, CoreNames);

// Queues values 0..count-1, all of which must be accepted.
template <class C>
void send_ids(C& channel, DeathLog& deaths, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    Tracked value(deaths, i);
    ASSERT_EQ(channel.send(value), SendStatus::accepted);
  }
}

// Turns a would-be hang of a faulty channel into a test failure.  Only a
// hang reaches it: a passing stress run took 20 s on two busy cores under a
// sanitizer, and a bound that a slow run can reach would decide the outcome.
class Deadline {
 public:
  Deadline() : end_(std::chrono::steady_clock::now() + std::chrono::seconds(300)) {}
  [[nodiscard]] bool passed() const { return std::chrono::steady_clock::now() > end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

using testing::iota;

template <class C>
std::vector<std::size_t> receive_all(C& channel) {
  std::vector<std::size_t> ids;
  for (auto got = channel.receive(); got.status == RecvStatus::item; got = channel.receive()) {
    ids.push_back(got.item.id());
  }
  return ids;
}

void join(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
  threads.clear();
}

TYPED_TEST(ChannelTest, DeliversInSendOrderAndHandsBackRefusedValues) {
  typename TypeParam::template Of<std::unique_ptr<int>> channel(2);
  for (int i = 0; i < 2; ++i) {
    auto value = std::make_unique<int>(i);
    ASSERT_EQ(channel.send(value), SendStatus::accepted);
    EXPECT_EQ(value, nullptr);
  }
  auto refused = std::make_unique<int>(2);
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
  EXPECT_EQ(channel.send(refused), SendStatus::accepted);
}

TYPED_TEST(ChannelTest, HugeCapacityReservesNothingAndNeverFills) {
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
  EXPECT_EQ(channel.receive_into(batch, 2), 2u);
  EXPECT_EQ(receive_all(channel), iota(3, 6));
  // Empty and closed: never "surely empty", always told closed.
  EXPECT_FALSE(channel.surely_empty());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(channel.receive().status, RecvStatus::closed);
  EXPECT_EQ(channel.receive_into(batch, 4), 0u);
  EXPECT_EQ(batch.pop_front().id(), 1u);
  EXPECT_EQ(batch.pop_front().id(), 2u);
}

TYPED_TEST(ChannelTest, DestructionReleasesQueuedValuesOnceFrontToBack) {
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

// Many producers and consumers on one channel.  Producers retry a full send;
// once they are done the channel is closed while the consumers still run,
// and the consumers stop at the closed outcome.
struct StressResult {
  std::size_t full = 0;
  std::size_t max_seen_size = 0;
};

template <class Core>
StressResult stress(std::uint64_t capacity, std::size_t batch_limit) {
  constexpr std::size_t kProducers = 4;
  constexpr std::size_t kConsumers = 4;
  constexpr std::size_t kPerProducer = 20'000;
  DeathLog deaths;
  typename Core::template Of<Tracked> channel(capacity);
  std::atomic<std::size_t> full{0};
  std::atomic<std::size_t> bad_handback{0};
  std::atomic<std::size_t> unexpected{0};
  std::atomic<std::size_t> max_size{0};
  std::atomic<bool> producing{true};
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> got(kConsumers);
  std::latch start(kProducers + kConsumers + 1);
  const Deadline deadline;

  std::vector<std::thread> producers;
  std::vector<std::thread> others;
  for (std::size_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      start.arrive_and_wait();
      for (std::size_t seq = 0; seq < kPerProducer; ++seq) {
        Tracked value(deaths, p * kPerProducer + seq);
        for (;;) {
          const SendStatus status = channel.send(value);
          if (status == SendStatus::accepted) {
            if (value.live()) bad_handback.fetch_add(1);
            break;
          }
          if (status == SendStatus::closed || deadline.passed()) {
            unexpected.fetch_add(1);
            return;
          }
          full.fetch_add(1, std::memory_order_relaxed);
          if (!value.live() || value.id() != p * kPerProducer + seq) {
            bad_handback.fetch_add(1);
          }
          std::this_thread::yield();
        }
      }
    });
  }
  for (std::size_t c = 0; c < kConsumers; ++c) {
    // With a batch limit, every other consumer takes batches.
    const bool batches = batch_limit != 0 && c % 2 == 1;
    others.emplace_back([&, c, batches] {
      auto& mine = got[c];
      BlockQueue<Tracked> batch;
      start.arrive_and_wait();
      for (;;) {
        if (batches) {
          if (channel.receive_into(batch, batch_limit) == 0) {
            // Nothing is accepted once the channel shows closed, so one more
            // empty batch means the queue is empty for good.
            if (channel.is_closed() && channel.receive_into(batch, batch_limit) == 0) return;
            std::this_thread::yield();
          }
          while (!batch.empty()) {
            Tracked item = batch.pop_front();
            mine.emplace_back(item.id() / kPerProducer, item.id() % kPerProducer);
          }
        } else {
          auto received = channel.receive();
          if (received.status == RecvStatus::closed) return;
          if (received.status == RecvStatus::item) {
            mine.emplace_back(received.item.id() / kPerProducer, received.item.id() % kPerProducer);
          } else {
            std::this_thread::yield();
          }
        }
        if (deadline.passed()) {
          unexpected.fetch_add(1);
          return;
        }
      }
    });
  }
  others.emplace_back([&] {
    start.arrive_and_wait();
    while (producing.load(std::memory_order_acquire) && !deadline.passed()) {
      const std::size_t size = channel.size();
      if (size > max_size.load(std::memory_order_relaxed)) max_size.store(size);
      std::this_thread::yield();
    }
  });

  join(producers);
  producing.store(false, std::memory_order_release);
  channel.close();
  join(others);

  EXPECT_EQ(unexpected.load(), 0u);
  EXPECT_EQ(bad_handback.load(), 0u);
  EXPECT_EQ(channel.size(), 0u);
  std::vector<int> seen(kProducers * kPerProducer, 0);
  std::size_t out_of_order = 0;
  for (const auto& mine : got) {
    std::vector<std::size_t> next(kProducers, 0);
    for (auto [p, seq] : mine) {
      ++seen[p * kPerProducer + seq];
      if (seq < next[p]) ++out_of_order;
      next[p] = seq + 1;
    }
  }
  EXPECT_EQ(out_of_order, 0u) << "a consumer saw one producer's items out of order";
  std::size_t not_once = 0;
  for (int n : seen) not_once += n != 1 ? 1 : 0;
  EXPECT_EQ(not_once, 0u) << "items not received exactly once";
  EXPECT_TRUE(deaths.not_destroyed_once(kProducers * kPerProducer).empty());
  return {full.load(), max_size.load()};
}

TYPED_TEST(ChannelThreads, UnboundedDeliversEveryItemOnceInProducerOrder) {
  const StressResult result = stress<TypeParam>(0, 0);
  EXPECT_EQ(result.full, 0u);
}

TYPED_TEST(ChannelThreads, BoundedNeverExceedsCapacityAndHandsBackRefusals) {
  constexpr std::uint64_t kCapacity = 8;
  const StressResult result = stress<TypeParam>(kCapacity, 0);
  EXPECT_GT(result.full, 0u);
  EXPECT_LE(result.max_seen_size, kCapacity);
}

TYPED_TEST(ChannelThreads, BatchReceiversRacingSingleReceiversLoseNothing) {
  for (std::uint64_t capacity : {std::uint64_t{0}, std::uint64_t{64}}) {
    SCOPED_TRACE(capacity);
    const StressResult result = stress<TypeParam>(capacity, 7);
    if (capacity != 0) {
      EXPECT_LE(result.max_seen_size, capacity);
    }
  }
}

// close() lands while producers send and a consumer receives, round after
// round.  A consumer that has been told "closed" stops for good, so a send
// accepted after that would be an item nobody ever receives: the channel
// must end every round empty, with every accepted item received once.
TYPED_TEST(ChannelThreads, NoSendIsAcceptedOnceAReceiverWasToldClosed) {
  constexpr std::size_t kProducers = 6;
  constexpr std::size_t kRounds = 3'000;
  // Eight threads a round on two cores (or under a sanitizer) take far
  // longer a round than on many: no new round starts after this.  The old
  // flag-before-lock send stranded items in about 40 % of rounds.
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // The close lands after the consumer has seen this many items, so that it
  // meets producers in full flight.
  constexpr std::size_t kReceiveBeforeClose = 16;
  const Deadline deadline;
  std::size_t stranded_rounds = 0;
  std::size_t lost_total = 0;
  std::size_t rounds = 0;
  std::vector<std::thread> threads;
  for (; rounds < kRounds && std::chrono::steady_clock::now() < budget_end; ++rounds) {
    const std::size_t round = rounds;
    typename TypeParam::template Of<int> channel(round % 2 == 0 ? 0 : 4);
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> received{0};
    std::latch start(kProducers + 2);
    for (std::size_t p = 0; p < kProducers; ++p) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (;;) {
          int value = 1;
          const SendStatus status = channel.send(value);
          if (status == SendStatus::closed || deadline.passed()) return;
          if (status == SendStatus::accepted) accepted.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (;;) {
        const RecvStatus status = channel.receive().status;
        if (status == RecvStatus::closed || deadline.passed()) return;
        if (status == RecvStatus::item) received.fetch_add(1, std::memory_order_relaxed);
      }
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (received.load(std::memory_order_relaxed) < kReceiveBeforeClose && !deadline.passed()) {
        std::this_thread::yield();
      }
      channel.close();
    });
    join(threads);
    const std::size_t left = channel.size();
    if (left != 0) ++stranded_rounds;
    lost_total += accepted.load() - received.load();
  }
  EXPECT_FALSE(deadline.passed());
  EXPECT_EQ(stranded_rounds, 0u) << "of " << rounds
                                 << " rounds ended with accepted items nobody will receive";
  EXPECT_EQ(lost_total, 0u);
}

}  // namespace
}  // namespace quorvel
