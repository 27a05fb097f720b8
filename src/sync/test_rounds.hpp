// For the native tests: stress tests that run a stated number of rounds.
// A count, not a time budget: a slow or busy machine (two CPUs, a sanitizer,
// other work beside) then takes longer but runs every round, so what a test
// proves does not shrink with the machine, and the tests need not run alone.
// Time only ends a hang.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <thread>
#include <vector>

namespace quorvel::testing {

using Clock = std::chrono::steady_clock;

// A round that takes this long has hung.  Far above what a slow run takes
// (20 s was reached by a passing run on two busy cores under a sanitizer),
// so that it ends only a hang.
inline constexpr auto kHung = std::chrono::seconds(300);

// Runs round(0), round(1), ... round(count - 1); a round answers false if it
// hung or failed, and then no more run.  Says how many ran; the test fails
// below `count`.
template <class F>
void run_rounds(std::size_t count, F&& round) {
  std::size_t done = 0;
  while (done < count && round(done)) ++done;
  ::testing::Test::RecordProperty("rounds", static_cast<int>(done));
  std::printf("[   rounds ] %zu of %zu\n", done, count);
  EXPECT_EQ(done, count) << "round " << done << " hung or failed";
}

inline void join(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
  threads.clear();
}

}  // namespace quorvel::testing
