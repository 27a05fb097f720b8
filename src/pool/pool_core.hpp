// The queue core of a worker pool, in plain C++.
//
// Tasks wait in one unbounded global queue, and per worker in a bounded remote
// queue (pushed to from any thread) and a local queue (filled only by that
// worker's own batch pulls from the global queue).  `pop_work` never waits:
// it answers a task, nothing, or closed-and-drained.
//
// T is the task type (move-only is fine).  M is the metrics sink, with
// inc_global_pull(index, count), inc_park(index), inc_remote_schedule(index)
// and set_injection_queue_depth(index, depth).  P is the lock policy
// (sync/lock_policy.hpp) of every lock and shared counter, channels included.
//
// Closing: the global queue and each remote queue is a closable channel
// (ChannelFor in channel/channel_for.hpp: without a lock where threads
// really run at once) that decides, for each push, whether it came before
// close() (accepted, and handed out later) or after (refused).
// close() closes the global queue, then the remote queues one by one, then
// sets `closed_`; so once close() has returned every push is refused, and a
// worker that sees `closed_` sees every task that was accepted.  No
// pool-wide lock stands between two workers' pushes.
//
// Locks nest in the order of their ranks (sync/lock_policy.hpp), which debug
// builds and the native tests check at every acquisition: a local queue's
// lock, then the global queue's channel lock (the lock-free core's is its
// receivers' lock, taken by a pull that parks) or the metrics lock; never two
// channel locks or two local-queue locks at once.  No T is destroyed under any
// lock: refused tasks are handed back to the caller and a replaced sink
// leaves the lock first, so Python finalisers never run with a lock held.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "channel/channel_for.hpp"
#include "sync/block_queue.hpp"
#include "sync/lock_policy.hpp"
#include "sync/published.hpp"

namespace quorvel {

enum class PushStatus { accepted, closed, out_of_range };

enum class PopStatus { task, none, drained };

template <class T>
struct Popped {
  PopStatus status = PopStatus::none;
  T task{};  // meaningful only when status is `task`
};

template <class T, class M, class P>
class WorkerPoolCore {
  using LocalLock = Ranked<typename P::Lock, LockRank::local_queue>;
  using MetricsLock = Ranked<typename P::Lock, LockRank::metrics>;
  using Queue = ChannelFor<T, P>;

 public:
  static constexpr std::uint64_t kRemoteQueueCapacity = 256;
  static constexpr std::uint64_t kGlobalBatchLimit = 128;

  struct alignas(64) LocalQueue {  // one line each: workers do not share
    LocalLock mutex;
    BlockQueue<T> tasks QV_GUARDED_BY(mutex);
    // The length as the last change under the lock left it, for a look that
    // takes no lock.
    Published<std::size_t> published;
    void publish() QV_REQUIRES(mutex) { published.store(tasks.size()); }
  };

  struct alignas(64) RemoteQueue {  // one line each, as the local queues
    Queue channel{kRemoteQueueCapacity};
  };

  // The largest worker count whose arrays have a representable byte size.
  static constexpr std::uint64_t kMaxThreads =
      static_cast<std::uint64_t>(PTRDIFF_MAX) / std::max(sizeof(LocalQueue), sizeof(RemoteQueue));

  // Precondition: num_threads <= kMaxThreads.  Throws std::bad_alloc.
  explicit WorkerPoolCore(std::uint64_t num_threads) : num_threads_(num_threads) {
    if (num_threads == 0) return;
    const auto n = static_cast<std::size_t>(num_threads);
    remote_queues_ = std::make_unique<RemoteQueue[]>(n);
    local_queues_ = std::make_unique<LocalQueue[]>(n);
  }

  WorkerPoolCore(const WorkerPoolCore&) = delete;
  WorkerPoolCore& operator=(const WorkerPoolCore&) = delete;

  // Teardown order: the global queue, the remote queues, the local queues,
  // then the metrics sink.  Each queue releases its tasks front to back as it
  // goes.  Nobody else can reach the pool now: no locks.
  // Worker by worker in index order (an array's own destruction would go
  // from the last element back).
  ~WorkerPoolCore() QV_NO_THREAD_SAFETY_ANALYSIS {
    global_.clear();
    const auto n = static_cast<std::size_t>(num_threads_);
    for (std::size_t i = 0; i < n; ++i) remote_queues_[i].channel.clear();
    for (std::size_t i = 0; i < n; ++i) BlockQueue<T>().swap(local_queues_[i].tasks);
    metrics_.reset();
  }

  [[nodiscard]] std::uint64_t num_threads() const noexcept { return num_threads_; }

  // On anything but `accepted`, `task` still holds the task.
  PushStatus push_global(T& task) {
    if (closed_.load(std::memory_order_acquire)) return PushStatus::closed;
    return global_.send(task) == SendStatus::accepted ? PushStatus::accepted : PushStatus::closed;
  }

  PushStatus push_local(std::uint64_t index, T& task) QV_EXCLUDES(metrics_mutex_) {
    // A pool of no workers has no remote queue to send to: it counts as
    // closed, as every pool does once close() has closed the remote queues.
    if (closed_.load(std::memory_order_acquire) || num_threads_ == 0) return PushStatus::closed;
    if (index >= num_threads_) return PushStatus::out_of_range;
    switch (remote_queues_[static_cast<std::size_t>(index)].channel.send(task)) {
      case SendStatus::accepted:
        update_metrics([index](const M& m) { m.inc_remote_schedule(index); });
        return PushStatus::accepted;
      case SendStatus::closed:
        return PushStatus::closed;
      case SendStatus::full:
        break;
    }
    // A full remote queue spills into the global queue rather than wait.
    return push_global(task);
  }

  // Queued tasks stay and are still handed out.
  void close() {
    global_.close();
    const auto n = static_cast<std::size_t>(num_threads_);
    for (std::size_t i = 0; i < n; ++i) remote_queues_[i].channel.close();
    closed_.store(true, std::memory_order_release);
  }

  // True as soon as close() has begun refusing pushes.
  [[nodiscard]] bool is_closed() const noexcept {
    return closed_.load(std::memory_order_acquire) || global_.is_closed();
  }

  // Separate snapshots, queue by queue; not one atomic view.  The global
  // queue is read before the local ones because tasks move only that way: a
  // task queued all through the call is seen where it is, or where it went.
  bool is_drained() {
    if (global_.size_from_above() != 0) return false;
    const auto n = static_cast<std::size_t>(num_threads_);
    for (std::size_t i = 0; i < n; ++i) {
      LocalQueue& local = local_queues_[i];
      LockGuard<LocalLock> lock(local.mutex);
      if (!local.tasks.empty()) return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (remote_queues_[i].channel.size_from_above() != 0) return false;
    }
    return true;
  }

  // Returns the previous sink, to be let go once no lock is held.
  std::optional<M> set_metrics(M metrics) QV_EXCLUDES(metrics_mutex_) {
    LockGuard<MetricsLock> lock(metrics_mutex_);
    std::optional<M> previous(std::move(metrics_));
    metrics_.emplace(std::move(metrics));
    has_metrics_.store(true, std::memory_order_release);
    return previous;
  }

  // The test hook for admission: how many pulls are in progress.
  [[nodiscard]] std::uint64_t global_pullers() const noexcept {
    return global_pullers_.load(std::memory_order_relaxed);
  }

  Popped<T> pop_work(std::uint64_t index) QV_EXCLUDES(metrics_mutex_) {
    Popped<T> out;
    if (index < num_threads_) {
      const auto i = static_cast<std::size_t>(index);
      if (take_local_or_pull(i, out)) return out;
      // An empty remote queue answers the same locked or not.
      Queue& remote_queue = remote_queues_[i].channel;
      if (remote_queue.size_from_above() != 0) {
        Received<T> remote = remote_queue.receive();
        if (remote.status == RecvStatus::item) {
          out.status = PopStatus::task;
          out.task = std::move(remote.item);
          return out;
        }
      }
    }
    if (!closed_.load(std::memory_order_acquire)) {
      update_metrics([this, index](const M& m) {
        m.inc_park(index);
        m.set_injection_queue_depth(index, global_.size_from_above());
      });
      return out;
    }
    // Closed: this worker is done once the global queue and its own queues
    // are empty.  The global queue is read first: closed and empty, it stays
    // empty, so no batch can move into this worker's local queue after that
    // queue has been read (another thread may be popping the same index).
    // The remote queue is read again: a push_local accepted after the look
    // above but before close() finished is visible now (the channel
    // ordered its send before close() closed that channel, which happened
    // before the flag was set), and nobody but this worker would ever take
    // it.
    if (global_.size_from_above() != 0) return out;
    if (index < num_threads_) {
      const auto i = static_cast<std::size_t>(index);
      LocalQueue& local = local_queues_[i];
      std::size_t own_left = 0;
      {
        LockGuard<LocalLock> lock(local.mutex);
        own_left = local.tasks.size();
      }
      own_left += remote_queues_[i].channel.size();
      if (own_left != 0) return out;
    }
    out.status = PopStatus::drained;
    return out;
  }

 private:
  // One pull's admission among at most about half of the workers while the
  // pool is open (every caller is admitted, uncounted, once it is closed),
  // given back on every path out, an allocation failure included.
  class Admission {
   public:
    Admission(std::atomic<std::uint64_t>& pullers, std::uint64_t limit, bool closed) noexcept {
      if (closed) {
        admitted_ = true;
      } else if (P::fetch_add(pullers, std::uint64_t{1}) < limit) {
        admitted_ = true;
        counted_ = &pullers;
      } else {
        P::fetch_sub(pullers, std::uint64_t{1});
      }
    }
    ~Admission() {
      if (counted_ != nullptr) P::fetch_sub(*counted_, std::uint64_t{1});
    }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    [[nodiscard]] bool admitted() const noexcept { return admitted_; }

   private:
    bool admitted_ = false;
    std::atomic<std::uint64_t>* counted_ = nullptr;
  };

  [[nodiscard]] std::uint64_t puller_limit() const noexcept {
    return std::max<std::uint64_t>(num_threads_ / 2, 1);
  }

  // Open: this worker's share plus one.  Closed: as much as a batch holds.
  [[nodiscard]] std::uint64_t batch_for(std::uint64_t queued, bool closed) const noexcept {
    return std::min(closed ? queued : queued / num_threads_ + 1, kGlobalBatchLimit);
  }

  // The first two places pop_work looks: the local queue, else a rationed
  // batch from the global queue, both under the local queue's lock.  Every
  // task a pop of index i takes comes under that lock, so the pops of one
  // index take tasks in the order they were queued: what the local queue
  // holds came from the global queue before anything still there.  Were a
  // share of one taken from the global queue without the lock, a caller could
  // take a task newer than a batch another caller of the same index is
  // moving in, and an executor whose workers all serve one index would start
  // tasks out of order, or block on a later task while the one that would
  // release it waits in the batch.
  bool take_local_or_pull(std::size_t i, Popped<T>& out) QV_EXCLUDES(metrics_mutex_) {
    LocalQueue& local = local_queues_[i];
    // Nothing of its own and nothing to pull: a worker living off its remote
    // queue takes no lock here.
    if (local.published.load() == 0 && global_.size_from_above() == 0) return false;
    LockGuard<LocalLock> lock(local.mutex);
    if (local.tasks.empty()) {
      // Nothing to pull: leave the shared admission counter alone.  Such a
      // call behaves as one admitted and finding the queue empty.
      if (global_.size_from_above() == 0) return false;
      return pull(i, local, out);
    }
    out.status = PopStatus::task;
    out.task = local.tasks.pop_front();
    local.publish();
    return true;
  }

  // A batch from the global queue: its first task into `out`, the rest into
  // the local queue.  A batch of one does not pass through the local queue.
  bool pull(std::size_t i, LocalQueue& local, Popped<T>& out) QV_REQUIRES(local.mutex)
      QV_EXCLUDES(metrics_mutex_) {
    const bool closed = closed_.load(std::memory_order_acquire);
    Admission admission(global_pullers_, puller_limit(), closed);
    if (!admission.admitted()) return false;
    const std::uint64_t queued = global_.size_from_above();
    if (queued == 0) return false;
    const std::uint64_t batch = batch_for(queued, closed);
    if (batch == 1) {
      Received<T> got = global_.receive();
      if (got.status != RecvStatus::item) return false;
      out.status = PopStatus::task;
      out.task = std::move(got.item);
      count_pull(i, 1);
      return true;
    }
    // Published as not empty while the batch moves, and whole before the
    // metrics lock: a thread that waits on the way for the channel's lock or
    // the metrics lock leaves a look that takes no lock nothing false to
    // read, even in a forked child that takes those locks over.
    local.published.store(1);
    const std::size_t moved = global_.receive_into(local.tasks, static_cast<std::size_t>(batch));
    const bool got = !local.tasks.empty();
    if (got) {
      out.status = PopStatus::task;
      out.task = local.tasks.pop_front();
    }
    local.publish();
    if (moved != 0) count_pull(i, moved);
    return got;
  }

  void count_pull(std::size_t i, std::size_t moved) QV_EXCLUDES(metrics_mutex_) {
    update_metrics([this, i, moved](const M& m) {
      m.inc_global_pull(i, moved);
      m.set_injection_queue_depth(i, global_.size_from_above());
    });
  }

  // Applies `update` to the sink, if one is set, under the metrics lock.
  // Once set, a sink is only ever replaced, so a pool that has never had one
  // skips the lock.
  template <class F>
  void update_metrics(F update) QV_EXCLUDES(metrics_mutex_) {
    if (!has_metrics_.load(std::memory_order_acquire)) return;
    LockGuard<MetricsLock> lock(metrics_mutex_);
    if (metrics_) update(*metrics_);
  }

  const std::uint64_t num_threads_;
  std::unique_ptr<LocalQueue[]> local_queues_;    // fixed after construction
  std::unique_ptr<RemoteQueue[]> remote_queues_;  // fixed after construction
  Queue global_{0};                               // unbounded
  // Keeps the admission counter off the line of the global queue's
  // receivers.
  char global_pad_[64]{};

  std::atomic<bool> closed_{false};  // set by close() once every queue is closed
  std::atomic<std::uint64_t> global_pullers_{0};

  MetricsLock metrics_mutex_;
  std::optional<M> metrics_ QV_GUARDED_BY(metrics_mutex_);
  std::atomic<bool> has_metrics_{false};
};

}  // namespace quorvel
