// The lock-free channel's own code under relacy, which runs threads as its
// own fibers and explores their schedules together with the weak behaviours
// the C++ memory model allows (a load may see an older store unless an
// acquire/release pair orders them).  The channel takes every shared word,
// lock and wait, and the order of its named sites, from its policy;
// `Checked` below makes them relacy's, so the code run is the code users
// run, with tiny blocks.
//
// Outcomes checked on every schedule: every accepted value is received
// exactly once, FIFO per sender (also across receivers: a receive that
// starts after another returned a sender's value never gets an earlier one
// of that sender), no send begun after close() returned or after a receiver
// was told `closed` is accepted, and a bounded channel never holds more
// than its capacity (as far as the threads can tell: accepted sends that
// returned, less the receives begun).  Relacy's own: data races on plain
// variables (each value carries one, written by its sender and read by its
// receiver), use after free, double frees and leaks of blocks and values.
//
// Then each planted fault: one named site's order weakened to relaxed (or
// two sites' at once, where either order alone is enough), which must make
// relacy report a failure.  Usage: lock_free_channel_relacy
// [--show FAULT], FAULT a name in kFaults below: prints relacy's report and
// history for that fault, to see why it fails.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <source_location>
#include <span>
#include <streambuf>
#include <string>
#include <utility>

#include "channel/lock_free_channel.hpp"

// After the code under test: relacy.hpp defines macros for plain words
// (new, delete, assert, the memory orders), which this file does not use.
#include <relacy/relacy.hpp>
#undef new
#undef delete
#undef malloc
#undef calloc
#undef realloc
#undef free
#undef memory_order_relaxed
#undef memory_order_consume
#undef memory_order_acquire
#undef memory_order_release
#undef memory_order_acq_rel
#undef memory_order_seq_cst

// relacy replaces operator new and delete, to find leaks and double frees,
// but not the sized delete that C++14 calls: it goes to relacy's too.
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete[](p); }

#if defined(QUORVEL_CHECK_LOCKS)
#error "the count of held locks is per thread, and relacy runs every thread on one"
#endif

namespace quorvel {
namespace {

using Here = std::source_location;

rl::debug_info info(const Here& at) { return {"", at.file_name(), at.line()}; }

rl::memory_order rl_order(std::memory_order order) {
  switch (order) {
    case std::memory_order_relaxed:
      return rl::mo_relaxed;
    case std::memory_order_consume:
      return rl::mo_consume;
    case std::memory_order_acquire:
      return rl::mo_acquire;
    case std::memory_order_release:
      return rl::mo_release;
    case std::memory_order_acq_rel:
      return rl::mo_acq_rel;
    case std::memory_order_seq_cst:
      return rl::mo_seq_cst;
  }
  return rl::mo_seq_cst;
}

// A compare-and-swap's order on failure is a load's: relacy takes none
// stronger than the order on success, so a success order weakened to
// relaxed weakens the failure too.
rl::memory_order failure_order(std::memory_order success, std::memory_order failure) {
  if (success == std::memory_order_relaxed || success == std::memory_order_release) {
    return rl::mo_relaxed;
  }
  return rl_order(failure);
}

// std::atomic's interface on relacy's atomic, each access reported at its
// caller's line.
template <class T>
class RlAtomic {
 public:
  RlAtomic(T value = T{}) : word_(value) {}  // NOLINT: implicit, as std::atomic's
  RlAtomic(const RlAtomic&) = delete;
  RlAtomic& operator=(const RlAtomic&) = delete;

  T load(std::memory_order order, Here at = Here::current()) const {
    return word_.load(rl_order(order), info(at));
  }
  void store(T value, std::memory_order order, Here at = Here::current()) {
    word_.store(value, rl_order(order), info(at));
  }
  T exchange(T value, std::memory_order order, Here at = Here::current()) {
    return word_.exchange(value, rl_order(order), info(at));
  }
  T fetch_add(T value, std::memory_order order, Here at = Here::current()) {
    return word_.fetch_add(value, rl_order(order), info(at));
  }
  T fetch_or(T value, std::memory_order order, Here at = Here::current()) {
    return word_.fetch_or(value, rl_order(order), info(at));
  }
  bool compare_exchange_strong(T& expected, T desired, std::memory_order success,
                               std::memory_order failure, Here at = Here::current()) {
    const rl::debug_info where = info(at);
    return word_.compare_exchange_strong(expected, desired, rl_order(success), where,
                                         failure_order(success, failure), where);
  }

 private:
  rl::atomic<T> word_;
};

class RlLock {
 public:
  void lock() { lock_.lock($); }
  void unlock() { lock_.unlock($); }

 private:
  rl::mutex lock_;
};

// A site's order as a planted fault weakens it.
struct Weakening {
  LockFreeSite site;
  std::memory_order to = std::memory_order_relaxed;
};
// What this run weakens: nothing, or a fault's; set before each run.
std::span<const Weakening> weakened;

// The lock policy with relacy's atomics, mutex and scheduler.  A wait
// yields at once: relacy's scheduler then runs the others before the waiter
// looks again, where a spin would only add schedules.
struct Checked {
  using Lock = RlLock;
  template <class T>
  using Atomic = RlAtomic<T>;
  template <class T>
  using Slot = RlAtomic<T>;
  template <class T>
  static constexpr std::size_t slot_alignment = alignof(RlAtomic<T>);
  template <class T>
  static RlAtomic<T>& atomic(RlAtomic<T>& slot) noexcept {
    return slot;
  }
  static std::memory_order order(LockFreeSite site, std::memory_order order) noexcept {
    for (const Weakening& w : weakened) {
      if (w.site == site) return w.to;
    }
    return order;
  }
  static constexpr unsigned kSpinRounds = 0;
  static void relax() noexcept {}
  static void yield() noexcept { rl::yield(1, $); }
};

}  // namespace

template <>
inline constexpr bool runs_concurrently<Checked> = true;

namespace {

// A value: its sender and its place in that sender's order, in a plain
// variable that relacy watches, written before the send and read after the
// receive, so that a receiver that sees the cell without its sender's
// writes is a data race.
struct Payload {
  explicit Payload(unsigned value) : id(value) {}
  rl::var<unsigned> id;
};
using Item = std::unique_ptr<Payload>;

constexpr unsigned kMaxSenders = 2;
constexpr unsigned kMaxItems = 3;

// One shape of run: `Senders` threads send `Items` values each (a full
// bounded channel is tried again after a yield, until it takes the value or
// is closed); the last sender then closes the channel; `Receivers` threads
// receive until told `closed`, the last of them `Run` cells at a time
// (receive_into) when Run > 1.
template <std::uint64_t Capacity, unsigned Senders, unsigned Items, unsigned Receivers,
          unsigned Run, std::size_t Cells, std::size_t FirstCells>
struct ChannelRun
    : rl::test_suite<ChannelRun<Capacity, Senders, Items, Receivers, Run, Cells, FirstCells>,
                     static_cast<rl::thread_id_t>(Senders + Receivers)> {
  static_assert(Senders <= kMaxSenders && Items <= kMaxItems);
  LockFreeChannel<Item, Checked, Cells, FirstCells> channel{Capacity};

  // The test's own books: plain variables, which relacy does not watch (its
  // fibers run one at a time).
  std::array<std::array<bool, kMaxItems>, kMaxSenders> accepted{};
  std::array<std::array<int, kMaxItems>, kMaxSenders> received{};
  std::array<int, kMaxSenders> latest{-1, -1};  // the latest of each sender's delivered
  bool close_returned = false;
  bool told_closed = false;
  std::uint64_t accepts = 0;    // sends returned accepted
  std::uint64_t delivered = 0;  // values received
  std::uint64_t in_flight = 0;  // cells the receives under way may claim

  void thread(unsigned index) {
    if (index < Senders) {
      send_all(index);
    } else {
      receive_all(index + 1 == Senders + Receivers && Run > 1);
    }
  }

  void send_all(unsigned sender) {
    for (unsigned seq = 0; seq < Items; ++seq) {
      Item item = std::make_unique<Payload>(sender * kMaxItems + seq);
      const bool must_refuse = close_returned || told_closed;
      SendStatus status = channel.send(item);
      while (status == SendStatus::full) {
        rl::yield(1, $);
        status = channel.send(item);
      }
      if (status != SendStatus::accepted) {
        RL_ASSERT(status == SendStatus::closed && item != nullptr);
        break;
      }
      RL_ASSERT(!must_refuse);
      accepted[sender][seq] = true;
      ++accepts;
      if (Capacity != 0) RL_ASSERT(accepts <= delivered + in_flight + Capacity);
    }
    if (sender + 1 == Senders) {
      channel.close();
      close_returned = true;
    }
  }

  // A receive that begins after one of a sender's values was delivered gets
  // none before it: `before` is `latest` as the receive began.
  void deliver(Item item, const std::array<int, kMaxSenders>& before) {
    const unsigned id = item->id($);
    const unsigned sender = id / kMaxItems;
    const unsigned seq = id % kMaxItems;
    RL_ASSERT(sender < Senders && seq < Items);
    RL_ASSERT(static_cast<int>(seq) > before[sender]);
    ++received[sender][seq];
    ++delivered;
    if (static_cast<int>(seq) > latest[sender]) latest[sender] = static_cast<int>(seq);
  }

  // Until told `closed`.  The receiver of runs asks receive() for the
  // answer when a run finds nothing.
  void receive_all(bool runs) {
    BlockQueue<Item> into;
    for (;;) {
      const std::array<int, kMaxSenders> before = latest;
      const unsigned most = runs ? Run : 1;
      in_flight += most;
      RecvStatus status = RecvStatus::item;
      if (!runs || channel.receive_into(into, Run) == 0) {
        Received<Item> got = channel.receive();
        status = got.status;
        if (status == RecvStatus::item) into.push_back(std::move(got.item));
      }
      while (into.size() != 0) deliver(into.pop_front(), before);
      in_flight -= most;
      if (status == RecvStatus::closed) {
        told_closed = true;
        return;
      }
      if (status == RecvStatus::empty) rl::yield(1, $);
    }
  }

  void after() {
    for (unsigned s = 0; s < Senders; ++s) {
      for (unsigned q = 0; q < Items; ++q) RL_ASSERT(received[s][q] == (accepted[s][q] ? 1 : 0));
    }
  }
};

// Relacy's report, caught without operator new: relacy writes part of it
// while its own allocator is in place, which would hand a stream's buffer
// to relacy's books.  The C library's memory stream takes malloc's.
class Report : public std::streambuf {
 public:
  Report() : file_(open_memstream(&text_, &size_)) {}
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  ~Report() override {
    std::fclose(file_);
    std::free(text_);
  }
  std::string text() {
    std::fflush(file_);
    return std::string(text_, size_);
  }

 protected:
  int_type overflow(int_type c) override {
    return traits_type::eq_int_type(c, traits_type::eof()) ? traits_type::not_eof(c)
                                                           : std::fputc(c, file_);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), file_));
  }

 private:
  char* text_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

struct Outcome {
  rl::test_result_e result;
  rl::iteration_t iterations;
  std::string report;
};

template <class Suite>
Outcome run(rl::scheduler_type_e scheduler, rl::iteration_t iterations, unsigned bound,
            std::span<const Weakening> weak) {
  weakened = weak;
  Report report;
  std::ostream out(&report);
  rl::test_params params;
  params.search_type = scheduler;
  params.iteration_count = iterations;
  params.context_bound = bound;
  params.output_stream = &out;
  params.progress_stream = &out;
  rl::simulate<Suite>(params);
  weakened = {};
  out.flush();
  return {params.test_result, params.stop_iteration, report.text()};
}

// The cases: blocks of 2 cells after a first of 1 (or 2).  In the first, 3
// values a sender fill a block after a retired one became the spare, so it
// is taken again.
using Runs = ChannelRun<0, 2, 3, 2, 2, 2, 1>;
using Pairs = ChannelRun<0, 2, 2, 2, 1, 2, 2>;
using Bounded = ChannelRun<1, 2, 2, 1, 1, 2, 1>;

struct Case {
  const char* name;
  Outcome (*run)(std::span<const Weakening> weak, rl::iteration_t iterations);
};
template <class Suite>
Outcome run_random(std::span<const Weakening> weak, rl::iteration_t iterations) {
  return run<Suite>(rl::sched_random, iterations, 0, weak);
}
const Case kCases[] = {
    {"first block 1, 2 senders x 3, 2 receivers (one by runs of 2), close", &run_random<Runs>},
    {"first block 2, 2 senders x 2, 2 receivers, close", &run_random<Pairs>},
    {"capacity 1, first block 1, 2 senders x 2, 1 receiver, close", &run_random<Bounded>},
};

// Each planted fault, the case that shows it and what relacy must report,
// as read in its history (--show): why, in the site's comment.
struct Fault {
  const char* name;
  std::array<Weakening, 2> weak;
  std::size_t sites;  // of `weak` in use
  rl::test_result_e expected;
  std::span<const Weakening> weakenings() const { return {weak.data(), sites}; }
};
using enum LockFreeSite;
constexpr Fault kFaults[] = {
    // A receiver waits for ever on a cell written into the old block.
    {"tail_read", {{{tail_read}}}, 1, rl::test_result_livelock},
    {"tail_off_marker", {{{tail_off_marker}}}, 1, rl::test_result_livelock},
    // A value read again from the old block: out of its sender's order.
    {"head_read", {{{head_read}}}, 1, rl::test_result_user_assert_failed},
    // A value read from the retired block: freed, a data race on its word.
    {"head_hand_over", {{{head_hand_over}}}, 1, rl::test_result_data_race},
    // A cell of the spare shows its old value: received again, out of order.
    {"spare_take", {{{spare_take}}}, 1, rl::test_result_user_assert_failed},
    {"spare_put", {{{spare_put}}}, 1, rl::test_result_user_assert_failed},
    // A value's own words reach its receiver by two roads: the claim's
    // release, which every receiver's acquire of the tail (or of the hint
    // another stored after one) meets, since every later tail is a
    // read-modify-write of it; and the cell's release and acquire.  Either
    // alone carries them, so the cell's orders are shown with the claim's
    // release gone: a receiver reads its value's payload unordered, a data
    // race.
    {"claim_release+cell_read",
     {{{claim, std::memory_order_acquire}, {cell_read}}},
     2,
     rl::test_result_data_race},
    {"claim_release+cell_write",
     {{{claim, std::memory_order_acquire}, {cell_write}}},
     2,
     rl::test_result_data_race},
};

// Iterations of relacy's random scheduler: for the correct code a case,
// and at most for a fault (each is caught within the first 25 000).  Its
// full search and its context bound of 1 do not end within minutes for 3
// or 4 threads here, nor the full search within 5 minutes for one sender
// of 2 values and one receiver: every wait in the code (a receiver on its
// cell, on a marker) is a loop that a schedule may take any number of
// times, so the tree of schedules has no end to reach.
constexpr rl::iteration_t kIterations = 100000;

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc == 3 && std::strcmp(argv[1], "--show") == 0) {
    for (const Fault& f : kFaults) {
      if (std::strcmp(f.name, argv[2]) != 0) continue;
      const Outcome o = kCases[0].run(f.weakenings(), kIterations);
      std::fputs(o.report.c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "no fault named %s\n", argv[2]);
    return 2;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--show FAULT]\n", argv[0]);
    return 2;
  }
  bool ok = true;
  for (const Case& c : kCases) {
    const Outcome o = c.run({}, kIterations);
    if (o.result != rl::test_result_success) {
      std::printf("relacy: %s: %s\n%s", c.name, rl::test_result_str(o.result), o.report.c_str());
      ok = false;
    }
  }
  std::string caught;
  for (const Fault& f : kFaults) {
    const Outcome o = kCases[0].run(f.weakenings(), kIterations);
    if (o.result != f.expected) {
      std::printf("relacy: fault %s: %s, not %s\n", f.name, rl::test_result_str(o.result),
                  rl::test_result_str(f.expected));
      ok = false;
    } else {
      caught += std::string(caught.empty() ? "" : ", ") + f.name + " (" +
                rl::test_result_str(o.result) + " at iteration " + std::to_string(o.iterations) +
                ")";
    }
  }
  if (!ok) return 1;
  std::printf("relacy: %zu cases, %llu random schedules each, pass; every fault caught: %s\n",
              std::size(kCases), static_cast<unsigned long long>(kIterations), caught.c_str());
  return 0;
}
