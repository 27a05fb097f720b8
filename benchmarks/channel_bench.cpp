// Throughput of the channel core against a std::mutex around a std::deque,
// with N producer threads and N consumer threads on one queue.
//
// Producers send without pause; a consumer that finds the queue empty yields
// and tries again.  Both queues go through the same harness, so the only
// difference measured is the queue.  Items per second counts received items.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "channel/channel.hpp"

namespace {

using Item = std::uint64_t;

class CoreChannel {
 public:
  void send(Item value) { (void)channel_.send(value); }
  bool receive(Item& out) {
    if (channel_.surely_empty()) return false;
    quorvel::Received<Item> got = channel_.receive();
    if (got.status != quorvel::RecvStatus::item) return false;
    out = got.item;
    return true;
  }

 private:
  quorvel::Channel<Item, quorvel::Concurrent> channel_{0};
};

class MutexDeque {
 public:
  void send(Item value) {
    std::lock_guard lock(mutex_);
    items_.push_back(value);
  }
  bool receive(Item& out) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    out = items_.front();
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<Item> items_;
};

// One queue per run, shared by the run's threads.
template <class Queue>
std::optional<Queue>& shared_queue() {
  static std::optional<Queue> queue;
  return queue;
}

template <class Queue>
void make_queue(const benchmark::State&) {
  shared_queue<Queue>().emplace();
}

template <class Queue>
void drop_queue(const benchmark::State&) {
  shared_queue<Queue>().reset();
}

// Even thread indexes produce, odd ones consume; every thread runs the same
// number of iterations, so the consumers take exactly what was sent.
template <class Queue>
void pairs(benchmark::State& state) {
  Queue& queue = *shared_queue<Queue>();
  if (state.thread_index() % 2 == 0) {
    Item next = 0;
    for (auto _ : state) queue.send(next++);
    return;
  }
  Item sum = 0;
  for (auto _ : state) {
    Item value = 0;
    while (!queue.receive(value)) std::this_thread::yield();
    sum += value;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

template <class Queue>
void register_pairs(const char* name, int pairs_count) {
  benchmark::RegisterBenchmark(name, &pairs<Queue>)
      ->Setup(&make_queue<Queue>)
      ->Teardown(&drop_queue<Queue>)
      ->UseRealTime()
      ->Threads(2 * pairs_count);
}

}  // namespace

int main(int argc, char** argv) {
  // Side by side at each thread count, so that a reader of the plain output
  // sees each pair together.
  for (int pairs_count : {1, 2, 4, 8}) {
    register_pairs<CoreChannel>("channel_core", pairs_count);
    register_pairs<MutexDeque>("mutex_deque", pairs_count);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
