// The channel core against a std::mutex around a std::deque, in the shapes
// a program puts a queue in:
//
//   single  one thread sends a value, then receives one;
//   pairs   N producer threads and N consumer threads, distinct, on one queue;
//   mixed   N threads, each sending a value and then receiving one.
//
// Every channel goes through the same harness, so the only difference
// measured is the queue.  Producers send without pause; a receiver that finds
// the queue empty yields and tries again.  Each run reports its wall time per
// received item as the counter `ns_per_item`, which bench.py --native-report
// reads.  Google Benchmark's own real time is the mean over the threads of
// each one's time in its loop, and producers that finish ahead of their
// consumers would make that look faster than the queue delivers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "channel/channel.hpp"
#include "sync/lock_policy.hpp"

// The lock-free core: its header, and the class, which takes the item type
// and the policy as today's Channel does.  Until the header exists the
// report shows the other two.
#define QUORVEL_BENCH_LOCK_FREE_HEADER "channel/lock_free_channel.hpp"
#if __has_include(QUORVEL_BENCH_LOCK_FREE_HEADER)
#include QUORVEL_BENCH_LOCK_FREE_HEADER
#define QUORVEL_BENCH_LOCK_FREE 1
namespace quorvel_bench {
template <class T>
using LockFreeChannel = quorvel::LockFreeChannel<T, quorvel::Concurrent>;
}
#endif

namespace quorvel_bench {
namespace {

// Small enough for the lock-free core to carry in its cell's word without a
// box, as it carries a Python reference.
using Item = std::uint32_t;
// Sums of items, which do not wrap.
using Sum = std::uint64_t;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "channel_bench: %s\n", what);
  std::abort();
}

// Any channel with today's interface: send(T&) and receive() -> Received<T>.
template <class C>
class Core {
 public:
  void send(Item value) {
    if (channel_.send(value) != quorvel::SendStatus::accepted)
      fail("an unbounded open channel refused a send");
  }
  bool receive(Item& out) {
    // The look without a lock that FastChannel.try_recv makes first.
    if constexpr (requires(const C& c) { c.surely_empty(); }) {
      if (channel_.surely_empty()) return false;
    }
    quorvel::Received<Item> got = channel_.receive();
    if (got.status != quorvel::RecvStatus::item) return false;
    out = got.item;
    return true;
  }
  [[nodiscard]] bool empty() { return channel_.size() == 0; }

 private:
  C channel_{0};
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
  [[nodiscard]] bool empty() {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

 private:
  std::mutex mutex_;
  std::deque<Item> items_;
};

using TodaysCore = Core<quorvel::Channel<Item, quorvel::Concurrent>>;

// One queue per run, shared by the run's threads, with the sums of what was
// sent and what was received: a run that lost or doubled an item stops the
// benchmark rather than report a rate.
template <class Queue>
struct Run {
  std::optional<Queue> queue;
  std::atomic<Sum> sent{0};
  std::atomic<Sum> received{0};
  // When the last thread reached the loop, which no thread enters before
  // every one has: the start of the wall time.
  std::atomic<std::int64_t> last_arrival{0};
};

template <class Queue>
Run<Queue>& the_run() {
  static Run<Queue> run;
  return run;
}

template <class Queue>
void start_run(const benchmark::State&) {
  Run<Queue>& run = the_run<Queue>();
  run.queue.emplace();
  run.sent = 0;
  run.received = 0;
  run.last_arrival = 0;
}

template <class Queue>
void end_run(const benchmark::State&) {
  Run<Queue>& run = the_run<Queue>();
  if (run.sent != run.received) fail("the items received are not the items sent");
  if (!run.queue->empty()) fail("items left in the queue after the run");
  run.queue.reset();
}

// Each thread sends its own sequence, so that an item lost or received twice
// changes the sum.
Item first_value(const benchmark::State& state) {
  return static_cast<Item>(state.thread_index()) << 24;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <class Queue>
void arrive(Run<Queue>& run) {
  const std::int64_t now = now_ns();
  std::int64_t seen = run.last_arrival.load();
  while (seen < now && !run.last_arrival.compare_exchange_weak(seen, now)) {
  }
}

// No thread leaves the loop before every one has finished it, so the first
// thread's time after it is the end of the run.
template <class Queue>
void report_wall(benchmark::State& state, Run<Queue>& run, std::int64_t receivers) {
  if (state.thread_index() != 0) return;
  const double items = static_cast<double>(receivers) * static_cast<double>(state.iterations());
  state.counters["ns_per_item"] = static_cast<double>(now_ns() - run.last_arrival.load()) / items;
}

template <class Queue>
Item receive_one(Queue& queue) {
  Item value = 0;
  while (!queue.receive(value)) std::this_thread::yield();
  return value;
}

// Even thread indexes produce, odd ones consume; every thread runs the same
// number of iterations, so the consumers take exactly what was sent.
template <class Queue>
void pairs(benchmark::State& state) {
  Run<Queue>& run = the_run<Queue>();
  Queue& queue = *run.queue;
  Sum sum = 0;
  arrive(run);
  if (state.thread_index() % 2 == 0) {
    Item next = first_value(state);
    for (auto _ : state) {
      sum += next;
      queue.send(next++);
    }
    run.sent += sum;
  } else {
    for (auto _ : state) sum += receive_one(queue);
    run.received += sum;
  }
  report_wall(state, run, state.threads() / 2);
}

// Every thread sends one value, then receives one (its own or another's).
template <class Queue>
void send_then_receive(benchmark::State& state) {
  Run<Queue>& run = the_run<Queue>();
  Queue& queue = *run.queue;
  Item next = first_value(state);
  Sum sent = 0;
  Sum received = 0;
  arrive(run);
  for (auto _ : state) {
    sent += next;
    queue.send(next++);
    received += receive_one(queue);
  }
  run.sent += sent;
  run.received += received;
  report_wall(state, run, state.threads());
}

// Names are shape/channel, which bench.py's report reads back.  A C string:
// Google Benchmark before 1.8 (Debian 12's) takes no other, and copies it.
template <class Queue>
void add(const char* shape, const char* channel, void (*body)(benchmark::State&), int threads) {
  benchmark::RegisterBenchmark((std::string(shape) + "/" + channel).c_str(), body)
      ->Setup(&start_run<Queue>)
      ->Teardown(&end_run<Queue>)
      ->UseRealTime()
      ->Threads(threads);
}

// Shape by shape, the channels side by side, so that a reader of the plain
// output sees each comparison together.
template <class... Queues>
void register_shapes(const char* const (&channels)[sizeof...(Queues)]) {
  auto side_by_side = [&](const char* shape, int threads, bool paired) {
    std::size_t i = 0;
    (add<Queues>(shape, channels[i++], paired ? &pairs<Queues> : &send_then_receive<Queues>,
                 threads),
     ...);
  };
  side_by_side("single", 1, false);
  for (int count : {1, 2, 4, 8}) side_by_side("pairs", 2 * count, true);
  for (int count : {2, 4, 8}) side_by_side("mixed", count, false);
}

}  // namespace
}  // namespace quorvel_bench

int main(int argc, char** argv) {
  using namespace quorvel_bench;
#if defined(QUORVEL_BENCH_LOCK_FREE)
  register_shapes<MutexDeque, TodaysCore, Core<LockFreeChannel<Item>>>(
      {"mutex_deque", "channel_core", "lock_free"});
#else
  register_shapes<MutexDeque, TodaysCore>({"mutex_deque", "channel_core"});
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
