// How the pool core scales with its workers, with real locks (what a build
// for an interpreter without the global lock runs).
//
// Each of N threads pushes to and pops from only its own worker index
// (push_local(i) then pop_work(i)), either all on one shared pool or each on
// a pool of its own of the same size.  With nothing shared between the
// indices, one pool should do what N separate pools do.  Threads start
// together; a run's throughput is every pair completed over the wall time
// until the last thread is done; each figure is the median of 5 runs.
//
// Usage: pool_scaling [pairs per thread]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "pool/pool_core.hpp"

namespace {

struct NoMetrics {
  void inc_global_pull(std::uint64_t, std::uint64_t) const {}
  void inc_park(std::uint64_t) const {}
  void inc_remote_schedule(std::uint64_t) const {}
  void set_injection_queue_depth(std::uint64_t, std::uint64_t) const {}
};

using Pool = quorvel::WorkerPoolCore<std::uint64_t, NoMetrics, quorvel::Concurrent>;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kWorkers = 8;

// Pairs per second over all threads, for one run.
double run(unsigned threads, bool shared, std::uint64_t pairs) {
  std::vector<std::unique_ptr<Pool>> pools;
  for (unsigned t = 0; t < (shared ? 1U : threads); ++t)
    pools.push_back(std::make_unique<Pool>(kWorkers));
  std::latch start(threads + 1);
  std::vector<std::thread> team;
  std::uint64_t failures = 0;
  std::vector<std::uint64_t> failed(threads, 0);
  for (unsigned t = 0; t < threads; ++t) {
    team.emplace_back([&, t] {
      Pool& pool = *pools[shared ? 0 : t];
      const std::uint64_t index = t % kWorkers;
      std::uint64_t bad = 0;
      start.arrive_and_wait();
      for (std::uint64_t i = 0; i < pairs; ++i) {
        std::uint64_t task = i + 1;
        bad += pool.push_local(index, task) != quorvel::PushStatus::accepted;
        bad += pool.pop_work(index).task != i + 1;
      }
      failed[t] = bad;
    });
  }
  start.arrive_and_wait();
  const auto began = Clock::now();
  for (auto& thread : team) thread.join();
  const std::chrono::duration<double> took = Clock::now() - began;
  for (std::uint64_t bad : failed) failures += bad;
  if (failures != 0) {
    std::fprintf(stderr, "pool_scaling: %llu pairs went wrong\n",
                 static_cast<unsigned long long>(failures));
    std::exit(1);
  }
  return static_cast<double>(pairs) * threads / took.count();
}

double median_of_5(unsigned threads, bool shared, std::uint64_t pairs) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(run(threads, shared, pairs));
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

}  // namespace

// The CPUs this process may run on (taskset narrows them), not the machine's.
int usable_cpus() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

int main(int argc, char** argv) {
  const std::uint64_t pairs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
  std::printf(
      "pool core, real locks: threads each doing push_local(i) + pop_work(i) on their own index\n");
  std::printf("(pool of %llu workers; %llu pairs a thread; median of 5 runs; %d CPUs usable)\n",
              static_cast<unsigned long long>(kWorkers), static_cast<unsigned long long>(pairs),
              usable_cpus());
  std::printf("%8s %18s %18s %12s %14s\n", "threads", "one pool (M/s)", "a pool each (M/s)",
              "one / each", "one / 1 thread");
  double single = 0;
  for (unsigned threads : {1U, 2U, 4U, 8U}) {
    const double one = median_of_5(threads, true, pairs);
    const double each = median_of_5(threads, false, pairs);
    if (threads == 1) single = one;
    std::printf("%8u %18.1f %18.1f %12.2f %14.2f\n", threads, one / 1e6, each / 1e6, one / each,
                one / single);
  }
  return 0;
}
