#include "wait_group/wait_group_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <ostream>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/test_tracked.hpp"

namespace quorvel {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxDelta = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinDelta = std::numeric_limits<std::int64_t>::min();

using testing::DeathLog;
using testing::Tracked;

void raise_to(WaitGroupState<int, Concurrent>& state, std::uint64_t count) {
  while (count != 0) {
    const auto step = std::min(count, static_cast<std::uint64_t>(kMaxDelta));
    ASSERT_EQ(state.add(static_cast<std::int64_t>(step)).change, CountChange::counting);
    count -= step;
  }
}

// Lowers a counter expected to hold exactly `count` (> 0) to zero and returns
// what that hands over; fails if it reaches zero early or not at all.
std::vector<int> drain(WaitGroupState<int, Concurrent>& state, std::uint64_t count) {
  while (count > 1) {
    const auto step = std::min(count - 1, std::uint64_t{1} << 63);
    auto result = state.add(static_cast<std::int64_t>(std::uint64_t{0} - step));
    EXPECT_EQ(result.change, CountChange::counting);
    count -= step;
  }
  auto last = state.done();
  EXPECT_EQ(last.change, CountChange::reached_zero);
  return std::move(last.handed_over);
}

std::vector<int> register_all(WaitGroupState<int, Concurrent>& state, std::vector<int> ids) {
  for (int id : ids) {
    int waiter = id;
    EXPECT_FALSE(state.register_waiter(waiter));
  }
  return ids;
}

TEST(WaitGroupState, ReachingZeroHandsOverWaitersInRegistrationOrder) {
  WaitGroupState<int, Concurrent> state;
  ASSERT_EQ(state.add(2).change, CountChange::counting);
  const auto stored = register_all(state, {1, 2, 3});
  auto first = state.done();
  EXPECT_EQ(first.change, CountChange::counting);
  EXPECT_TRUE(first.handed_over.empty());
  auto result = state.done();
  ASSERT_EQ(result.change, CountChange::reached_zero);
  EXPECT_EQ(result.handed_over, stored);
  int late = 4;
  EXPECT_TRUE(state.register_waiter(late));
}

TEST(WaitGroupState, EachTripToZeroHandsOverOnlyItsOwnWaiters) {
  WaitGroupState<int, Concurrent> state;
  for (int trip = 0; trip < 3; ++trip) {
    raise_to(state, 1);
    const auto stored = register_all(state, {10 * trip, 10 * trip + 1});
    EXPECT_EQ(drain(state, 1), stored);
  }
}

TEST(WaitGroupState, AddZeroAtZeroHandsNothingOver) {
  WaitGroupState<int, Concurrent> state;
  auto result = state.add(0);
  EXPECT_EQ(result.change, CountChange::counting);
  int waiter = 1;
  EXPECT_TRUE(state.register_waiter(waiter));
  EXPECT_EQ(state.done().change, CountChange::too_many_done);
}

struct Rejected {
  std::uint64_t start;
  std::int64_t delta;  // 0 stands for done()
  CountChange change;
};

void PrintTo(const Rejected& c, std::ostream* os) {
  *os << "counter " << c.start << ", ";
  if (c.delta == 0) {
    *os << "done()";
  } else {
    *os << "add(" << c.delta << ")";
  }
}

class RejectedChange : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedChange, LeavesCounterAndWaitersAsTheyWere) {
  const Rejected& c = GetParam();
  WaitGroupState<int, Concurrent> state;
  raise_to(state, c.start);
  const auto stored = c.start != 0 ? register_all(state, {7, 8}) : std::vector<int>{};
  auto result = c.delta == 0 ? state.done() : state.add(c.delta);
  EXPECT_EQ(result.change, c.change);
  EXPECT_TRUE(result.handed_over.empty());
  if (c.start == 0) {
    int waiter = 9;
    EXPECT_TRUE(state.register_waiter(waiter));
  } else {
    EXPECT_EQ(drain(state, c.start), stored);
  }
}

INSTANTIATE_TEST_SUITE_P(WaitGroupState, RejectedChange,
                         ::testing::Values(Rejected{kMax, 1, CountChange::overflow},
                                           Rejected{kMax - 3, kMaxDelta, CountChange::overflow},
                                           Rejected{3, -4, CountChange::underflow},
                                           Rejected{(std::uint64_t{1} << 63) - 1, kMinDelta,
                                                    CountChange::underflow},
                                           Rejected{0, -1, CountChange::underflow},
                                           Rejected{0, 0, CountChange::too_many_done}));

TEST(WaitGroupState, MostNegativeDeltaSubtractsTwoToThe63) {
  WaitGroupState<int, Concurrent> state;
  raise_to(state, (std::uint64_t{1} << 63) + 2);
  const auto stored = register_all(state, {1});
  EXPECT_EQ(state.add(kMinDelta).change, CountChange::counting);
  EXPECT_EQ(drain(state, 2), stored);
}

TEST(WaitGroupState, RefusedWaiterStaysWithTheCaller) {
  DeathLog deaths;
  {
    WaitGroupState<Tracked, Concurrent> state;
    Tracked waiter(deaths, 1);
    EXPECT_TRUE(state.register_waiter(waiter));
    EXPECT_TRUE(waiter.live());
  }
  EXPECT_EQ(deaths.order(), std::vector<std::size_t>{1});
}

TEST(WaitGroupState, RemovalMovesMatchesOutAndKeepsTheRestInOrder) {
  DeathLog deaths;
  {
    std::vector<Tracked> removed;
    {
      WaitGroupState<Tracked, Concurrent> state;
      state.add(1);
      for (std::size_t id : {1u, 2u, 3u, 4u, 5u}) {
        Tracked waiter(deaths, id);
        ASSERT_FALSE(state.register_waiter(waiter));
        EXPECT_FALSE(waiter.live());
      }
      auto even = [](const Tracked& w) { return w.id() % 2 == 0; };
      EXPECT_EQ(state.remove_if(even, removed), 2u);
      EXPECT_EQ(state.remove_if(even, removed), 0u);
      EXPECT_EQ(deaths.total(), 0u) << "removal destroyed a live waiter";
      ASSERT_EQ(removed.size(), 2u);
      EXPECT_EQ(removed[0].id(), 2u);
      EXPECT_EQ(removed[1].id(), 4u);
    }
    EXPECT_EQ(deaths.order(), (std::vector<std::size_t>{1, 3, 5}))
        << "teardown order of the kept waiters";
  }
  EXPECT_EQ(deaths.order(), (std::vector<std::size_t>{1, 3, 5, 2, 4}));
}

TEST(WaitGroupState, HandOverDestroysNothingAndLeavesNothingBehind) {
  DeathLog deaths;
  std::vector<Tracked> handed;
  {
    WaitGroupState<Tracked, Concurrent> state;
    state.add(1);
    for (std::size_t id : {1u, 2u}) {
      Tracked waiter(deaths, id);
      state.register_waiter(waiter);
    }
    auto result = state.done();
    ASSERT_EQ(result.change, CountChange::reached_zero);
    handed = std::move(result.handed_over);
  }
  EXPECT_EQ(deaths.total(), 0u);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].id(), 1u);
  EXPECT_EQ(handed[1].id(), 2u);
}

// The storage of a hand-over comes back for the next trip, but none of the
// waiters that were in it, and it never displaces waiters already stored.
TEST(WaitGroupState, RecycledStorageCarriesNoWaiterIntoTheNextTrip) {
  WaitGroupState<int, Concurrent> state;
  state.add(1);
  register_all(state, {1, 2, 3, 4, 5});
  auto first = state.done();
  ASSERT_EQ(first.change, CountChange::reached_zero);
  EXPECT_EQ(first.handed_over, (std::vector<int>{1, 2, 3, 4, 5}));
  state.recycle(std::move(first.handed_over));

  state.add(1);
  register_all(state, {6});
  std::vector<int> spare(64, 0);
  state.recycle(std::move(spare));  // waiters are stored: kept as they are
  EXPECT_EQ(drain(state, 1), (std::vector<int>{6}));
  int late = 7;
  EXPECT_TRUE(state.register_waiter(late));
}

// Where every waiter went, gathered from all threads.
struct Ledger {
  std::mutex mutex;
  std::vector<int> stored, refused, left;  // left: by a hand-over or a removal
  std::vector<std::vector<int>> hand_overs;

  void merge(const std::vector<int>& s, const std::vector<int>& r, const std::vector<int>& l,
             std::vector<std::vector<int>>& h) {
    std::lock_guard lock(mutex);
    stored.insert(stored.end(), s.begin(), s.end());
    refused.insert(refused.end(), r.begin(), r.end());
    left.insert(left.end(), l.begin(), l.end());
    for (auto& one : h) hand_overs.push_back(std::move(one));
  }

  void expect_each_stored_waiter_left_exactly_once() {
    std::map<int, int> times;
    for (int id : left) ++times[id];
    for (int id : stored) {
      EXPECT_EQ(times[id], 1) << "waiter " << id;
      times.erase(id);
    }
    EXPECT_TRUE(times.empty()) << "a refused or unknown waiter left the store";
  }
};

// Ids carry their registering thread in the high part, so within one
// hand-over each thread's ids must rise.
constexpr int kPerThread = 1 << 20;

void expect_registration_order(const std::vector<std::vector<int>>& hand_overs) {
  for (const auto& one : hand_overs) {
    std::map<int, int> last;
    for (int id : one) {
      auto [it, fresh] = last.try_emplace(id / kPerThread, id);
      if (!fresh) {
        EXPECT_LT(it->second, id);
        it->second = id;
      }
    }
  }
}

TEST(WaitGroupStateThreads, ConcurrentDoneHandsOverOnceToOneCaller) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  WaitGroupState<int, Concurrent> state;
  raise_to(state, kThreads * kCalls);
  Ledger ledger;
  std::atomic<int> finished{0};
  std::latch start(kThreads + 1);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<int> left;
      std::vector<std::vector<int>> hand_overs;
      int errors = 0;
      start.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        auto result = state.done();
        if (result.change == CountChange::reached_zero) {
          left.insert(left.end(), result.handed_over.begin(), result.handed_over.end());
          hand_overs.push_back(std::move(result.handed_over));
        } else if (result.change != CountChange::counting) {
          ++errors;
        }
      }
      EXPECT_EQ(errors, 0);
      ledger.merge({}, {}, left, hand_overs);
      finished.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    std::vector<int> stored, refused;
    start.arrive_and_wait();
    for (int id = kPerThread; refused.size() < 50; ++id) {
      const bool all_done = finished.load() == kThreads;
      int waiter = id;
      if (state.register_waiter(waiter)) {
        refused.push_back(id);
      } else {
        stored.push_back(id);
        // Nobody adds, so nothing may be stored once zero was seen or all done() calls ran.
        EXPECT_TRUE(refused.empty()) << "stored after zero";
        if (all_done) {
          ADD_FAILURE() << "the counter never reached zero";
          break;
        }
      }
    }
    std::vector<std::vector<int>> none;
    ledger.merge(stored, refused, {}, none);
  });
  threads.clear();
  EXPECT_EQ(ledger.hand_overs.size(), 1u);
  ledger.expect_each_stored_waiter_left_exactly_once();
  expect_registration_order(ledger.hand_overs);
  EXPECT_EQ(state.done().change, CountChange::too_many_done);
}

// A thread that runs `action` once each time turn() is called; turn()
// returns when it has.  Racers built from these act between a hand-over's
// ask for room and its locked attempt the same way on every run.
class TurnTaker {
 public:
  explicit TurnTaker(std::function<void()> action)
      : thread_([this, action = std::move(action)] {
          for (go_.acquire(); !stop_; go_.acquire()) {
            action();
            done_.release();
          }
        }) {}
  TurnTaker(const TurnTaker&) = delete;
  TurnTaker& operator=(const TurnTaker&) = delete;
  ~TurnTaker() {
    stop_ = true;
    go_.release();
  }

  void turn() {
    go_.release();
    done_.acquire();
  }

 private:
  std::binary_semaphore go_{0}, done_{0};
  bool stop_ = false;    // written before go_ is released, read after it is acquired
  std::jthread thread_;  // last: starts after the rest is made, joins before it goes
};

struct Race {
  const char* name;
  int stored;     // waiters stored before the hand-over
  int registers;  // at each ask; -1: one more than are stored, so the store more than doubles
  int withdraws;  // at each ask, oldest first
  int rounds;     // how many asks the racers act on; 0: all of them
};

void PrintTo(const Race& c, std::ostream* os) { *os << c.name; }

class RacedHandOver : public ::testing::TestWithParam<Race> {};

// A registering and a withdrawing thread act on the store each time the call
// asks for room.  An ask that has to be exact about what it will find never
// catches up with them (or, behind withdrawals, asks once per waiter); the
// asks must end within the contract's bounds on how many and how much room,
// and hand over exactly what is stored, in order.
TEST_P(RacedHandOver, EndsWithinBoundedAsksAndRoom) {
  const Race& c = GetParam();
  for (bool by_done : {true, false}) {
    SCOPED_TRACE(by_done ? "done()" : "add(-1)");
    WaitGroupState<int, Concurrent> state;
    state.add(1);
    std::vector<int> stored(static_cast<std::size_t>(c.stored));
    std::iota(stored.begin(), stored.end(), 0);
    register_all(state, stored);
    int next_id = c.stored;
    // The racers touch `stored` only in their turns, while the asker waits.
    TurnTaker registrar([&] {
      const int count = c.registers < 0 ? static_cast<int>(stored.size()) + 1 : c.registers;
      for (int i = 0; i < count; ++i) {
        int waiter = next_id;
        if (state.register_waiter(waiter)) {
          ADD_FAILURE() << "refused before the hand-over";
          return;
        }
        stored.push_back(next_id++);
      }
    });
    TurnTaker withdrawer([&] {
      std::vector<int> removed;
      for (int i = 0; i < c.withdraws && !stored.empty(); ++i) {
        const int oldest = stored.front();
        EXPECT_EQ(state.remove_if([oldest](const int& w) { return w == oldest; }, removed), 1u);
        stored.erase(stored.begin());
      }
    });
    std::vector<std::size_t> asked;
    std::size_t peak = stored.size();
    constexpr std::size_t kGiveUp = 10'000;  // asks; more means it would never end
    auto make_room = [&](std::size_t room) {
      asked.push_back(room);
      if (c.rounds == 0 || asked.size() <= static_cast<std::size_t>(c.rounds)) {
        registrar.turn();
        withdrawer.turn();
        peak = std::max(peak, stored.size());
      }
      return asked.size() < kGiveUp;
    };
    auto result = by_done ? state.done(make_room) : state.add(-1, make_room);
    ASSERT_EQ(result.change, CountChange::reached_zero)
        << "gave up after " << asked.size() << " asks";
    EXPECT_EQ(result.handed_over, stored);
    EXPECT_LE(result.handed_over.size(), asked.back());
    EXPECT_LE(asked.size(), 2u + static_cast<std::size_t>(std::bit_width(peak))) << "peak " << peak;
    EXPECT_LT(std::accumulate(asked.begin(), asked.end(), std::size_t{0}), 6 * peak + 1)
        << "peak " << peak;
  }
}

INSTANTIATE_TEST_SUITE_P(
    WaitGroupStateRoom, RacedHandOver,
    ::testing::Values(Race{"a registration at each ask", 64, 1, 0, 0},
                      Race{"a registration at each ask into an empty store", 0, 1, 0, 0},
                      Race{"a withdrawal at each ask", 64, 0, 1, 0},
                      Race{"registrations and withdrawals at each ask", 64, 3, 2, 0},
                      Race{"the store more than doubles at each of ten asks", 64, -1, 0, 10},
                      Race{"the store more than doubles and loses one at each of ten asks", 64, -1,
                           1, 10}),
    [](const ::testing::TestParamInfo<Race>& race) {
      std::string name = race.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// Near the memory ceiling room to spare may fail where room for just what is
// stored would not: the call still goes ahead.
TEST(WaitGroupStateRoom, SpareRoomThatCannotBeMadeFallsBackToWhatIsStored) {
  WaitGroupState<int, Concurrent> state;
  state.add(1);
  const auto stored = register_all(state, {1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<std::size_t> asked;
  auto result = state.done([&](std::size_t room) {
    asked.push_back(room);
    return room <= stored.size();
  });
  ASSERT_EQ(result.change, CountChange::reached_zero);
  EXPECT_EQ(result.handed_over, stored);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_GT(asked[0], stored.size());
  EXPECT_EQ(asked[1], stored.size());
}

// The carrier cannot be made: the call changes nothing, so no waiter is
// released unwoken and the count that would have woken them is still there.
TEST(WaitGroupStateRoom, FailureToMakeRoomChangesNothing) {
  for (std::size_t fail_at : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(fail_at);
    WaitGroupState<int, Concurrent> state;
    state.add(1);
    register_all(state, {1});
    std::size_t calls = 0;
    auto make_room = [&](std::size_t) {
      ++calls;
      if (calls == 1 && fail_at == 2) register_all(state, {2});  // forces a second ask
      return calls < fail_at;
    };
    EXPECT_EQ(state.done(make_room).change, CountChange::no_room);
    EXPECT_EQ(state.add(-1, make_room).change, CountChange::no_room);
    int late = 3;
    EXPECT_FALSE(state.register_waiter(late)) << "the counter reached 0 anyway";
    auto last = state.done();
    ASSERT_EQ(last.change, CountChange::reached_zero);
    EXPECT_EQ(last.handed_over,
              fail_at == 1 ? (std::vector<int>{1, 3}) : (std::vector<int>{1, 2, 3}));
  }
}

// A change that cannot reach 0 asks for no room; one that reaches 0 with no
// waiter asks for room for none.
TEST(WaitGroupStateRoom, RoomIsAskedOnlyOfACallThatReachesZero) {
  WaitGroupState<int, Concurrent> state;
  std::vector<std::size_t> asked;
  auto make_room = [&](std::size_t count) {
    asked.push_back(count);
    return true;
  };
  EXPECT_EQ(state.add(2, make_room).change, CountChange::counting);
  EXPECT_EQ(state.add(-1, make_room).change, CountChange::counting);
  EXPECT_TRUE(asked.empty());
  auto result = state.done(make_room);
  EXPECT_EQ(result.change, CountChange::reached_zero);
  EXPECT_TRUE(result.handed_over.empty());
  EXPECT_EQ(asked, (std::vector<std::size_t>{0}));
}

// Workers raise the counter, register a waiter, sometimes withdraw it, and
// lower the counter again; watchers register without holding a count and
// withdraw later, racing the hand-overs.  The counter trips to zero many times.
TEST(WaitGroupStateThreads, MixedTrafficLosesNoWaiterAndNoCount) {
  constexpr int kWorkers = 3;
  constexpr int kWatchers = 2;
  constexpr int kRounds = 1500;
  WaitGroupState<int, Concurrent> state;
  Ledger ledger;
  std::latch start(kWorkers + kWatchers);
  std::vector<std::jthread> threads;
  auto by_id = [](int id) { return [id](const int& w) { return w == id; }; };

  for (int t = 0; t < kWorkers + kWatchers; ++t) {
    const bool worker = t < kWorkers;
    threads.emplace_back([&, t, worker] {
      std::vector<int> stored, refused, left, removed;
      std::vector<std::vector<int>> hand_overs;
      int errors = 0;
      auto count_change = [&](CountResult<int> result) {
        if (result.change == CountChange::reached_zero) {
          left.insert(left.end(), result.handed_over.begin(), result.handed_over.end());
          hand_overs.push_back(std::move(result.handed_over));
        } else if (result.change != CountChange::counting) {
          ++errors;
        } else if (!result.handed_over.empty()) {
          ++errors;
        }
      };
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const int id = (t + 1) * kPerThread + i;
        int waiter = id;
        if (worker) {
          count_change(state.add(2));
          if (state.register_waiter(waiter)) ++errors;  // this thread holds a count
          stored.push_back(id);
          if (i % 3 == 0) {
            // Still counted by this thread, so the waiter cannot have left.
            if (state.remove_if(by_id(id), removed) != 1) ++errors;
          }
          count_change(state.done());
          // Half the hand-overs go through room made before the lock, as
          // the Python shell's do, racing the watchers' registrations.
          if (i % 2 == 0) {
            std::size_t room = SIZE_MAX;
            auto result = state.done([&room](std::size_t count) {
              room = count;
              return true;
            });
            if (result.change == CountChange::reached_zero && result.handed_over.size() > room)
              ++errors;
            count_change(std::move(result));
          } else {
            count_change(state.add(-1));
          }
        } else {
          (state.register_waiter(waiter) ? refused : stored).push_back(id);
          if (i % 2 == 1) state.remove_if(by_id(id - 1), removed);
        }
      }
      EXPECT_EQ(errors, 0);
      for (int id : removed) left.push_back(id);
      ledger.merge(stored, refused, left, hand_overs);
    });
  }
  threads.clear();
  EXPECT_GT(ledger.hand_overs.size(), 0u);
  ledger.expect_each_stored_waiter_left_exactly_once();
  expect_registration_order(ledger.hand_overs);
  int probe = 0;
  EXPECT_TRUE(state.register_waiter(probe)) << "counts were lost";
  EXPECT_EQ(state.done().change, CountChange::too_many_done);
}

// Churners register a waiter and withdraw it again without pause while one
// hand-over of a larger store runs; its ask waits until they have churned, so
// they race the window between the ask and the locked attempt.  They never
// hold more than the quarter to spare, so one ask must do, and every waiter
// ends in exactly one place.
TEST(WaitGroupStateThreads, HandOverRacingFreeChurnAsksForRoomOnce) {
  constexpr int kChurners = 4;
  constexpr int kStored = 256;
  constexpr long kChurnPerAsk = 200;
  WaitGroupState<int, Concurrent> state;
  state.add(1);
  std::vector<int> base(kStored);
  std::iota(base.begin(), base.end(), 0);
  register_all(state, base);
  Ledger ledger;
  std::atomic<long> churned{0};
  std::latch start(kChurners + 1);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kChurners; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> stored, refused, removed;
      start.arrive_and_wait();
      for (int i = 0;; ++i) {
        const int id = (t + 1) * kPerThread + i;
        int waiter = id;
        if (state.register_waiter(waiter)) {
          refused.push_back(id);
          break;
        }
        stored.push_back(id);
        if (state.remove_if([id](const int& w) { return w == id; }, removed) == 0)
          break;  // handed over
        churned.fetch_add(1, std::memory_order_relaxed);
      }
      std::vector<std::vector<int>> none;
      ledger.merge(stored, refused, removed, none);
    });
  }
  start.arrive_and_wait();
  auto churn = [&] {
    const long until = churned.load() + kChurnPerAsk;
    while (churned.load() < until) std::this_thread::yield();
  };
  churn();
  std::vector<std::size_t> asked;
  auto result = state.done([&](std::size_t room) {
    asked.push_back(room);
    churn();
    return asked.size() < 100;
  });
  threads.clear();
  ASSERT_EQ(result.change, CountChange::reached_zero)
      << "gave up after " << asked.size() << " asks";
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_LE(result.handed_over.size(), asked.back());
  ASSERT_GE(result.handed_over.size(), base.size());
  EXPECT_TRUE(std::equal(base.begin(), base.end(), result.handed_over.begin()))
      << "the stored waiters first, in order";
  std::vector<std::vector<int>> hand_overs{result.handed_over};
  ledger.merge(base, {}, result.handed_over, hand_overs);
  ledger.expect_each_stored_waiter_left_exactly_once();
  expect_registration_order(ledger.hand_overs);
}

}  // namespace
}  // namespace quorvel
