// A multi-producer multi-consumer first-in first-out channel that can be
// closed, with no lock: what the real-lock build (a free-threaded
// interpreter) runs.  `ChannelFor<T, P>` (channel/channel_for.hpp) picks it for the
// `Concurrent` policy and today's locked Channel (channel/channel.hpp) for
// `Serialised<...>`, where the interpreter's lock already serialises calls.
//
// When to use: producers and consumers that are different threads, many at
// once; every outcome is that of the locked Channel (accepted / full /
// closed, closed before full; item / empty / closed, closed only once every
// accepted value is out; strict FIFO over all senders in the order their
// sends were accepted; no send accepted once close() has returned; the size
// never above the capacity).  No call waits for another's progress except
// a receiver whose cell a sender has claimed but not yet written (it waits
// for that sender's next few instructions: the value is accepted already)
// and a contender that parks on its side's lock (below).
//
// Checked two ways, neither of which sees the other's faults.  The protocol
// is checked by SPIN, every interleaving for small bounds, on a model of
// these very steps (segment_channel.pml, run by tools/model_check.sh):
// send()'s short path, send_any() and its parked form, receive(),
// receive_into(), close(), the three looks, retirement and the spare, and
// the destructor's walk, each shared access one sequentially consistent
// step; not the side locks themselves, allocation failure or the orders.
// This C++ itself runs under relacy (lock_free_channel_relacy.cpp), random
// schedules with the weak behaviours the C++ memory model allows, each
// access's order as written here.  The rule that keeps code and model one
// fact set: a change to any shared access, to its kind or to its order,
// changes the model in the same commit.  Each site a planted fault guards
// names it: a line "model:" and the model's fault (tools/model_check.sh
// fails a fault without its site or its run), and the LockFreeSite each
// order is named by, which relacy's faults weaken.
//
// Invariants, which every step below keeps:
//   1. tail_ and head_ only grow (but for tail_'s CLOSED bit, which once
//      set stays); the head index is at most the tail's, or the next lap's
//      first index while the tail still sits on that lap's marker.
//   2. Each cell index below the tail was claimed by one sender, with one
//      successful CAS of the whole tail word made while CLOSED was clear;
//      that sender, and only it, writes the cell, once, nonzero.
//   3. Each cell index below the head was claimed by one receiver, which
//      reads the cell once it is written and takes the value; nothing else
//      reads a value out.
//   4. While an index is not on a marker, its side's block pointer
//      (tail_block_, head_block_) is its lap's block, or the side's word
//      has moved on since and the claim that would use a stale pointer
//      fails: a block's next is stored before the tail leaves its marker,
//      and head_block_ before the head leaves it.
//   5. A block is retired once every cell is read and its last cell's
//      reader has handed the head over; after that no thread reaches it
//      but through spare_.
//   6. Bounded: at each claim, the cells from the head to the claimed one
//      are fewer than the capacity.
//
// One lap, of a block of 4 cells (the laps after the first are a power of
// two long; the first is its cells and its marker, nothing skipped):
//
//     index  s    s+1  s+2  s+3  s+4     s+5  s+6  s+7   s+8
//            cell cell cell cell marker  (never used)    next lap's cell 0
//                           |     |                      ^
//                           |     +-- the tail waits here while the
//                           |         claimer of s+3 installs the next
//                           |         block, then jumps to s+8; the head
//                           |         jumps from s+4 to s+8 the same way
//                           +-- claimed with the next block in hand
//
// Design.  Values live in cells of one word (sync/cell_word.hpp packs
// a T into a nonzero word; 0 is "not written yet"), in blocks whose shape
// kChannelBlockBytes below sets: a first one inside the channel, then blocks
// that double up to the full size.  Indices run on for ever; each block
// spans a lap of them (its cells + 1 for the first; the next power of two
// for the others), and the index after a block's last cell is no cell but a
// marker that says "the next block is being installed"; the indices after
// the marker are skipped.
//   tail_ = index << 1 | CLOSED; tail_block_ is the block of its lap.
//   head_ = index;               head_block_ is the block of its lap.
// send: load tail_; refuse if CLOSED; wait while it sits on a marker; if
// bounded, refuse as full when tail - head >= capacity (a stale head only
// overstates, and the claim below fails if the tail moved meanwhile); if
// this claim takes a block's last cell, allocate the next block first (an
// allocation failure claims nothing and hands the value back); claim the
// cell with one CAS of the whole tail word, so that a close() in between
// fails it; the claimer of a last cell stores block->next, tail_block_ and
// only then moves the tail off the marker (fetch_add, keeping CLOSED); then
// the value goes into the cell with a release store.  The next block has
// the next lap's cells: a sender that allocated one for a claim it lost
// and then claims another lap's last cell allocates again if the size
// differs.  The first block is in place from construction: no sender or
// receiver ever meets a channel without one.
// receive: load head_ (wait while on a marker), then the tail index; equal
// (or the head on the lap after a tail still on its marker) means empty, or closed
// if CLOSED is set; load head_block_; claim one cell, or a run of them within the block
// for receive_into, with a CAS on head_.  Nothing of the block is touched
// before that CAS succeeds: a receiver with a stale block pointer fails it,
// and a claimed cell keeps its block alive.  The claimer of a block's last
// cell waits for block->next, stores head_block_ and then head_ (the next
// lap's first index; no one else moves a head that sits on a marker).  Then each
// claimed cell is read with an acquire load, waiting while it is 0.
// Receivers write nothing into cells.  Retirement: each block counts its
// reads; whoever completes the count (its cells' reads, the hand-over done
// by the last cell's reader before it counts) retires the block: cleared, a
// full-size block becomes the channel's one spare, which the next sender
// that needs a full-size block takes with an exchange before it allocates
// one; any other goes back to the allocator.  The first block is never
// spare, and never touched once retired.
// close(): fetch_or of CLOSED into tail_.  "Accepted before close() or
// refused" is decided on that one word: a CAS before the fetch_or in its
// order of modifications was accepted, every later one fails and sees
// CLOSED.  `closed` goes to a receiver only when it read head == tail with
// CLOSED set: every accepted index is below the tail and claimed by some
// receiver, which will deliver it.
// The looks that take no claim (surely_empty(), size_from_above(), and the
// receivers' test for empty) read the head before the tail.  The head only
// grows, so a head read first is at or below the head at the moment the
// tail is read; a value queued all through the look has an index between
// that head and that tail, and the look cannot answer 0 or empty.  In the
// other order receivers can drain past a tail read first while senders
// refill, and a head read second at or past that tail says "empty" for a
// channel that never was (FAULT_QUICK_TAIL_FIRST in the model).  The price
// of this order is an overstatement by the receives in between, which the
// answers clip to the capacity.
// Two hints cut the lines that move between cores: receivers keep the last
// tail index one of them read (tail_seen_, on the head's line), and read
// tail_ only when the head reaches it (surely_empty() too); senders of a bounded channel keep
// the last head index (head_seen_, on the tail's line).  A hint is a value
// its word once had, so the head hint understates the head (the count is
// overstated: conservative) and the tail hint understates the tail (every
// cell below it is claimed).
//
// Contention: contenders that park.  Each side (senders, receivers) has a
// lock, and a flag its holder sets.  A send (a receive) that loses its
// claim, or that finds the flag set before it tries one, takes its side's
// lock and runs the side's whole way under it, a lost claim there spinning
// and retrying as any contender's does.  Where threads run at once, every
// contender that keeps running moves the side's lines to its core on each
// try; parked on a lock that sleeps, the queued ones touch nothing, and the
// holder runs with the lines in its cache (measured from Python on a
// free-threaded interpreter: BENCHMARKS.md).  A thread alone, and a sender
// and a receiver alone, never lose a claim and never take a lock.  The
// protocol is the one above: the lock only keeps some contenders from
// running their steps, every step run under it is a step of the lock-free
// path, and a claim abandoned before the lock wrote nothing (a failed
// compare-and-swap), so every run is a run of the lock-free protocol with
// the same threads, which the model (segment_channel.pml) checks with every
// interleaving; the flag is a hint that decides only who waits.  A holder
// waits for no other thread but a claimer of a cell or of a block's last
// cell (for its write, its marker's move or its hand-over), which completes
// those steps without a lock: no wait forms a cycle.
//
// Memory ordering: everything a sender did before an accepted send is
// visible to the thread that receives the value (release store of the cell,
// acquire load).  A send that happens before a size(), surely_empty() or
// receive() is counted by it.  Indices take 63 bits: at 10^9 sends a second
// they last 290 years, so there is no wrap-around to handle.
//
// Memory use: no storage reserved for capacity.  A channel of fewer than
// FirstCells values allocates nothing; beyond that, blocks that double with
// the indices up to kChannelBlockBytes, about 8 bytes a value, each given
// back as it is read out unless kept as the spare, so a drained queue keeps
// the block it stands in (of a full-size one, the pages values reached)
// and one spare.
// Values are never destroyed inside the channel's operations except by
// clear() and the destructor, front to back.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "channel/channel_interface.hpp"
#include "sync/block_memory.hpp"
#include "sync/block_queue.hpp"
#include "sync/cell_word.hpp"
#include "sync/lock_policy.hpp"

namespace quorvel {

// wait_for_other(): for waits on another thread's next few instructions
// (a cell's write, a marker's move, a hand-over): pauses that double a few
// times, then yields, so that thread, if descheduled, gets the core back.
// before_retry(): after a lost claim, which means another thread's went
// through, so there is nobody to yield to: the same doubling pauses, never
// a yield (measured on a free-threaded interpreter, four senders and four
// receivers spent a fifth of their time in sched_yield and the scheduler
// when a lost claim yielded).  The pauses and the yield are P's, which a
// checker makes its own scheduler's.
template <class P>
class Backoff {
 public:
  void wait_for_other() noexcept {
    if (round_ < kSpinRounds) {
      before_retry();
    } else {
      P::yield();
    }
  }
  void before_retry() noexcept {
    for (unsigned i = 0; i < (1u << round_); ++i) P::relax();
    if (round_ < kSpinRounds) ++round_;
  }

 private:
  static constexpr unsigned kSpinRounds = P::kSpinRounds;
  unsigned round_ = 0;
};

// The shape of a channel's blocks, in one place: a header, then cells of
// one word.  The first block lives inside the channel, in the line that
// keeps the senders' and the receivers' words apart, so a channel of a few
// values allocates nothing; each later block doubles the cells of the one
// before, up to kChannelBlockBytes, and every block from there on is that
// size.  The cells of both follow from the bytes.  The full size is the
// size from which blocks are mapped (sync/block_memory.hpp): only the pages
// its values reach are resident, and they go back to the system when the
// block is retired, so the memory of a burst goes back however the bursts
// of many channels interleave.  Measured: 1 KiB blocks from the allocator
// (a hand-over every 124 values) kept a drained queue at 3.6 KiB where
// each queue's burst drained before the next, but 200 queues that held
// 20 000 values each at once kept all of it once drained (each queue's
// last block pinned the heap around it), and one producer with one
// consumer took 1.2x the time natively.  The spare keeps a queue that
// cycles through its blocks off the page faults: without it, 64 KiB blocks
// lost 1.5-3x where the queue stays short.
inline constexpr std::size_t kChannelLine = 64;
inline constexpr std::size_t kChannelBlockHeader = 32;
inline constexpr std::size_t kChannelBlockBytes = kMappedBytes;
inline constexpr std::size_t kChannelCells =
    (kChannelBlockBytes - kChannelBlockHeader) / sizeof(CellWord);
inline constexpr std::size_t kChannelFirstCells =
    (kChannelLine - kChannelBlockHeader) / sizeof(CellWord);
// What the design takes of these: a full-size block fills its bytes and is
// mapped, so its pages go back as it retires; the first block has a cell.
static_assert(kChannelBlockHeader + kChannelCells * sizeof(CellWord) <= kChannelBlockBytes &&
              kChannelBlockBytes - kChannelBlockHeader - kChannelCells * sizeof(CellWord) <
                  sizeof(CellWord));
static_assert(kChannelBlockBytes >= kMappedBytes, "full-size blocks must be mapped");
static_assert(kChannelFirstCells >= 1);

// The native tests' hold on a side's lock (lock_free_channel_test.cpp).
struct LockFreeChannelProbe;

// The accesses whose order the protocol needs, by name, so that a checker's
// policy can weaken one (P::order: on the machine the order as written).
// lock_free_channel_relacy.cpp plants each fault and must see it caught;
// each site's comment says what goes wrong without its order.
enum class LockFreeSite : unsigned char {
  tail_read,        // a sender's look at the tail, before tail_block_
  tail_off_marker,  // the tail moved past a marker
  head_read,        // a receiver's look at the head, before head_block_
  head_hand_over,   // the head moved past a marker
  spare_take,       // a sender takes the spare
  spare_put,        // a retired block becomes the spare
  claim,            // a sender's claim of a cell (its success order)
  cell_write,       // a sender's value into its cell
  cell_read,        // a receiver's look at a claimed cell
};

template <class T, class P, std::size_t Cells = kChannelCells,
          std::size_t FirstCells = kChannelFirstCells>
class LockFreeChannel {
  static_assert(runs_concurrently<P>, "lock-free only where threads really run at once");
  static_assert(Cells >= 1 && FirstCells >= 1 && FirstCells <= Cells && Cells < (1u << 31));
  using Word = ChannelWord<T>;
  friend struct LockFreeChannelProbe;
  template <class U>
  using Atomic = typename P::template Atomic<U>;
  using Site = LockFreeSite;
  static std::memory_order mo(Site site, std::memory_order order) noexcept {
    return P::order(site, order);
  }

 public:
  // capacity 0: unbounded.  The first block is in place from the start, so
  // no sender or receiver ever finds no block.
  explicit LockFreeChannel(std::uint64_t capacity) noexcept : capacity_(capacity) {
    Block* first = std::construct_at(reinterpret_cast<Block*>(first_block_));
    first->cells = FirstCells;
    first->embedded = true;
    make_cells(first);
    tail_block_.store(first, std::memory_order_relaxed);
    head_block_.store(first, std::memory_order_relaxed);
  }
  LockFreeChannel(const LockFreeChannel&) = delete;
  LockFreeChannel& operator=(const LockFreeChannel&) = delete;

  // Nobody else can reach the channel now.  Releases what is still queued,
  // front to back.
  ~LockFreeChannel() {
    {
      Owned spare(spare_.load(std::memory_order_acquire));
      std::uint64_t h = head_.load(std::memory_order_acquire);
      const std::uint64_t t = tail_.load(std::memory_order_acquire) >> 1;
      Owned block(head_block_.load(std::memory_order_acquire));
      for (; h < t; ++h) {
        const Place at = place(h);
        if (at.off == at.cells) {
          block.reset(block->next.load(std::memory_order_acquire));
          // model: FAULT_WALK_NO_JUMP (the walk reads a lap's skipped indices as cells)
          h += at.gap - 1;
        } else {
          Word::discard(block->cell(at.off).load(std::memory_order_acquire));
        }
      }
    }
    unmake(std::launder(reinterpret_cast<Block*>(first_block_)));
  }

  // On anything but `accepted`, `value` still holds the value.  `closed`
  // takes precedence over `full`.  Throws std::bad_alloc (value untouched).
  SendStatus send(T& value) {
    // The claim of a cell that is not its block's last, in an open channel
    // with room, is the whole of most sends: it is tried first with nothing
    // else set up.  (The block is read after the tail: a tail that moved
    // on since, to another block, fails the claim.)  Acquire (tail_read):
    // a tail past a marker brings the tail_block_ stored before it; relaxed,
    // a sender claims the new lap's cell and writes it into the old block,
    // and the cell's receiver waits for ever.
    std::uint64_t t = tail_.load(mo(Site::tail_read, std::memory_order_acquire));
    const Place at = place(t >> 1);
    // model: FAULT_SHORT_BLOCK_FIRST (loaded before the tail, the block can be a retired lap's)
    Block* const block = tail_block_.load(std::memory_order_acquire);
    // model: FAULT_SHORT_LAST_CELL (a last cell claimed here installs no next block)
    // model: FAULT_SEND_IGNORES_CLOSED (a send accepted after close() returned)
    if ((t & kClosed) == 0 && at.off + 1 < at.cells && (capacity_ == 0 || room_below(t >> 1))) {
      if (senders_.held.load(std::memory_order_relaxed)) return send_parked(value);
      const CellWord word = Word::pack(value);
      if (tail_.compare_exchange_strong(t, t + 2, mo(Site::claim, std::memory_order_acq_rel),
                                        std::memory_order_relaxed)) {
        block->cell(at.off).store(word, mo(Site::cell_write, std::memory_order_release));
        return SendStatus::accepted;
      }
      Word::restore(value, word);
      return send_parked(value);
    }
    return send_any<false>(value);
  }

  // True only if a receive() now would answer `empty`.  A send that happens
  // before this call is counted.  A closed channel is never "surely empty":
  // a receiver must be told `closed`.  Below the tail hint it answers
  // without reading the senders' line.  The head is read first, for the
  // reason size_from_above() gives: never "empty" for a channel that held a
  // value all through the call.
  [[nodiscard]] bool surely_empty() const noexcept {
    const std::uint64_t h = head_.load(std::memory_order_acquire);
    if (h < tail_seen_.load(std::memory_order_acquire)) return false;
    const std::uint64_t t = tail_.load(std::memory_order_acquire);
    return (t & kClosed) == 0 && h >= (t >> 1);
  }

  Received<T> receive() {
    Received<T> out;
    // One cell that is not its block's last, so no hand-over: take_run's
    // steps for a run of one, with nothing else set up.
    // Acquire (head_read; the model's FAULT_BLOCK_BEFORE_HEAD): a head past
    // a marker brings the head_block_ stored before it; relaxed, a receiver
    // reads the old block's cell again.
    std::uint64_t h = head_.load(mo(Site::head_read, std::memory_order_acquire));
    const Place at = place(h);
    // model: FAULT_RECV_SHORT_LAST_CELL (a last cell claimed here leaves the head on the marker)
    if (at.off + 1 < at.cells) {
      if (tail_above(h, out.status) == 0) return out;
      // model: FAULT_BLOCK_BEFORE_HEAD (loaded before the head, the block can be a retired lap's)
      Block* const block = head_block_.load(std::memory_order_acquire);
      if (receivers_.held.load(std::memory_order_relaxed)) return receive_parked();
      if (head_.compare_exchange_strong(h, h + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
        out.item = Word::take(read_cell(*block, at.off));
        count_reads(block, 1, at.cells);
        out.status = RecvStatus::item;
        return out;
      }
      return receive_parked();
    }
    return receive_any<false>();
  }

  // Moves up to `limit` values to the back of `into`, keeping their order,
  // claiming runs of cells a block at a time.  `into` is grown first, so
  // nothing is lost if the allocation fails.  Returns how many moved.
  std::size_t receive_into(BlockQueue<T>& into, std::size_t limit) {
    into.reserve_more(limit);
    std::size_t moved = 0;
    while (moved < limit) {
      std::uint64_t got = 0;
      const RecvStatus status = take_run<false>(
          limit - moved, got, [&into](CellWord w) { into.push_back(Word::take(w)); });
      if (status != RecvStatus::item) break;
      moved += static_cast<std::size_t>(got);
    }
    return moved;
  }

  // Idempotent.  Sends whose claim came before it were accepted; every
  // later one is refused.
  void close() noexcept { tail_.fetch_or(kClosed, std::memory_order_acq_rel); }

  // Once true, stays true; true as soon as a close() has set it.
  [[nodiscard]] bool is_closed() const noexcept {
    return (tail_.load(std::memory_order_acquire) & kClosed) != 0;
  }

  // Claimed cells between head and tail, as they were when the tail was
  // read: the head is read on both sides of it until unchanged (a bounded
  // number of times; else the head read before the last tail, as in
  // size_from_above()).
  std::size_t size() const noexcept {
    std::uint64_t h = head_.load(std::memory_order_acquire);
    std::uint64_t t = 0;
    for (int round = 0; round < 8; ++round) {
      t = tail_.load(std::memory_order_acquire) >> 1;
      const std::uint64_t again = head_.load(std::memory_order_acquire);
      if (again == h) break;
      if (round + 1 < 8) h = again;
    }
    return bounded(cells_between(h, t));
  }

  // The head, then the tail: from above, the receives between the two
  // reads counted as if still queued.  Never 0 for a channel that held a
  // value all through the call: the head can only grow, so the one read first is at
  // or below the head when the tail is read, and the value held then lies
  // between that head and that tail.  The other order is wrong: receivers
  // can move the head past a tail read first (the queue refilled in
  // between), and the look answers 0 for a queue that was never empty,
  // which the pool's gates take for "nothing to take" and "drained".  The
  // price is an overstatement by the receives in between, clipped to the
  // capacity.  A send or a receive that happened before the call is
  // counted.
  [[nodiscard]] std::size_t size_from_above() const noexcept {
    // model: FAULT_QUICK_TAIL_FIRST (the tail read first, a queue never empty looks empty)
    const std::uint64_t h = head_.load(std::memory_order_acquire);
    return bounded(cells_between(h, tail_.load(std::memory_order_acquire) >> 1));
  }

  // Releases every queued value, front to back.
  void clear() {
    while (receive().status == RecvStatus::item) {
    }
  }

  // Calls that parked on the senders' and the receivers' lock, for tests
  // that the path ran.
  [[nodiscard]] std::uint64_t parked_sends() const noexcept {
    return senders_.parked.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t parked_receives() const noexcept {
    return receivers_.parked.load(std::memory_order_relaxed);
  }

  // Allocated blocks reachable from the head, and the spare, for tests of
  // what a quiet channel keeps (the first block is part of the channel).
  [[nodiscard]] std::size_t blocks_held() const noexcept {
    std::size_t count = spare_.load(std::memory_order_acquire) != nullptr ? 1 : 0;
    for (const Block* b = head_block_.load(std::memory_order_acquire); b != nullptr;
         b = b->next.load(std::memory_order_acquire)) {
      if (!b->embedded) ++count;
    }
    return count;
  }

 private:
  static constexpr std::uint64_t kClosed = 1;
  static constexpr std::size_t kLine = kChannelLine;
  // A cell's storage: on the machine a plain word, reached through
  // atomic_ref; a checker's atomic under its policy.
  using Cell = typename P::template Slot<CellWord>;
  static constexpr std::size_t kCellAlign = P::template slot_alignment<CellWord>;

  // A header, then `cells` cells.
  struct Block {
    Atomic<std::uint64_t> reads{0};  // cells read and done with
    Atomic<Block*> next{nullptr};    // set before the last cell is written
    std::uint32_t cells = 0;
    bool embedded = false;  // the channel's first block, never freed
    bool mapped = false;    // else from the allocator

    Cell* slots() noexcept {
      return std::launder(reinterpret_cast<Cell*>(reinterpret_cast<std::byte*>(this) + kHeader));
    }
    decltype(auto) cell(std::uint64_t i) noexcept { return P::atomic(slots()[i]); }
  };
  // On the machine the header is kChannelBlockHeader; a checker's atomics
  // take more.
  static constexpr std::size_t kHeader =
      std::max(kChannelBlockHeader, (sizeof(Block) + kCellAlign - 1) / kCellAlign * kCellAlign);
  static_assert(kHeader % kCellAlign == 0 && kCellAlign <= alignof(Block) &&
                (!std::is_same_v<Cell, CellWord> || kHeader == kChannelBlockHeader));
  static constexpr std::size_t bytes_for(std::size_t cells) noexcept {
    return kHeader + cells * sizeof(Cell);
  }
  // Makes (all 0) and unmakes a block's cells: nothing for the machine's
  // words but the zeros, and a checker's atomics need both.
  static void make_cells(Block* block) {
    std::uninitialized_value_construct_n(block->slots(), block->cells);
  }
  static void unmake(Block* block) noexcept {
    std::destroy_n(block->slots(), block->cells);
    std::destroy_at(block);
  }

  // Where the indices fall.  Lap k spans block k: its cells, its marker,
  // then (but in lap 0) the indices up to a power of two, never used: the
  // tail and the head jump from the marker to the next lap.  Lap 0 is the
  // first block's; each later lap doubles the cells, up to Cells; from
  // kSteadyFrom on every lap is kLap long, a power of two, so that where an
  // index falls is a mask and a shift, not a division: every call asks it.
  struct Lap {
    std::uint64_t start;
    std::uint64_t length;
    std::uint64_t cells;
  };
  static constexpr std::uint64_t kLap = std::bit_ceil(std::uint64_t{Cells} + 1);
  static constexpr std::size_t kGrowingLaps = [] {
    std::size_t laps = 1;
    for (std::uint64_t c = 2 * FirstCells; c < Cells; c *= 2) ++laps;
    return laps;
  }();
  static constexpr std::array<Lap, kGrowingLaps> kGrowing = [] {
    std::array<Lap, kGrowingLaps> laps{};
    std::uint64_t start = 0;
    std::uint64_t cells = FirstCells;
    for (std::size_t k = 0; k < kGrowingLaps; ++k, cells *= 2) {
      const std::uint64_t length = k == 0 ? cells + 1 : std::bit_ceil(cells + 1);
      laps[k] = Lap{start, length, cells};
      start += length;
    }
    return laps;
  }();
  static constexpr std::uint64_t kSteadyFrom = kGrowing.back().start + kGrowing.back().length;

  // Where index i falls: its offset in its lap, and that lap's cells (an
  // offset equal to them is the lap's marker).
  struct Place {
    std::uint64_t off;
    std::uint64_t cells;
    std::uint64_t gap;  // from the marker to the next lap's first index
  };
  static constexpr Place place(std::uint64_t i) noexcept {
    if (i < kSteadyFrom) [[unlikely]]
      return growing_place(i);
    return {(i - kSteadyFrom) % kLap, Cells, kLap - Cells};
  }
  static constexpr Place growing_place(std::uint64_t i) noexcept {
    std::size_t k = 0;
    while (i >= kGrowing[k].start + kGrowing[k].length) ++k;
    const Lap& lap = kGrowing[k];
    return {i - lap.start, lap.cells, lap.length - lap.cells};
  }
  // Cells below index i since index 0 (markers are not cells).
  static constexpr std::uint64_t cells_below(std::uint64_t i) noexcept {
    std::uint64_t below = 0;
    for (const Lap& lap : kGrowing) {
      if (i < lap.start + lap.length) return below + std::min(i - lap.start, lap.cells);
      below += lap.cells;
    }
    const std::uint64_t j = i - kSteadyFrom;
    return below + j / kLap * Cells + std::min<std::uint64_t>(j % kLap, Cells);
  }

  static void free_block(Block* block) noexcept {
    if (block->embedded) return;
    const std::size_t bytes = bytes_for(block->cells);
    const BlockMemory memory{block, block->mapped ? bytes : 0};
    unmake(block);
    release_block_memory(memory, bytes);
  }
  struct Free {
    void operator()(Block* block) const noexcept { free_block(block); }
  };
  using Owned = std::unique_ptr<Block, Free>;

  // A block of `cells` cells, all 0: the spare if it has that many (only
  // full-size blocks are ever spare), else a new one.
  Owned new_block(std::size_t cells) {
    if (cells == Cells) {
      // Acquire (spare_take), and the release where it is put (spare_put):
      // the cells its retirer cleared; else a cell of the next lap shows its
      // old value, received twice (the model's FAULT_SPARE_NOT_CLEARED).
      if (Block* kept = spare_.exchange(nullptr, mo(Site::spare_take, std::memory_order_acquire))) {
        return Owned(kept);
      }
    }
    const BlockMemory memory = obtain_block_memory(bytes_for(cells), kMappedBytes);
    Block* block = std::construct_at(static_cast<Block*>(memory.memory));
    block->cells = static_cast<std::uint32_t>(cells);
    block->mapped = memory.mapped_bytes != 0;
    // A mapping's pages are zero already, all the machine's words need (and
    // zeroing them would make every page resident); a checker's atomics
    // are made wherever they live.
    if (!block->mapped || !std::is_trivially_default_constructible_v<Cell>) make_cells(block);
    return Owned(block);
  }
  // The head may stand on the lap after a tail still on its marker: no cells
  // then.
  static constexpr std::uint64_t cells_between(std::uint64_t head, std::uint64_t tail) noexcept {
    if (head >= tail) return 0;  // the common answer of the pool's looks, at no cost
    // Both in the tail's lap (a short queue): every index between is a cell.
    if (tail - head <= place(tail).off) return tail - head;
    const std::uint64_t from = cells_below(head);
    const std::uint64_t to = cells_below(tail);
    return to > from ? to - from : 0;
  }

  // A count from a head read before the tail, which may overstate: never
  // above the capacity.
  std::size_t bounded(std::uint64_t cells) const noexcept {
    return static_cast<std::size_t>(capacity_ != 0 ? std::min(cells, capacity_) : cells);
  }

  // Whether a claim of tail index `index` keeps the size within capacity,
  // by the head hint first and the head itself if the hint says no.
  bool room_below(std::uint64_t index) noexcept {
    // The indices between overstate the cells (markers, skipped indices):
    // fewer than the capacity is room without counting.
    const std::uint64_t seen = head_seen_.load(std::memory_order_relaxed);
    if (seen <= index && index - seen < capacity_) return true;
    if (cells_between(seen, index) < capacity_) return true;
    // model: FAULT_HINT_ONLY (full by the hint alone, a send with room waits for ever)
    const std::uint64_t h = head_.load(std::memory_order_acquire);
    head_seen_.store(h, std::memory_order_relaxed);
    // model: FAULT_CAPACITY_OFF_BY_ONE (a send accepted above the capacity)
    return cells_between(h, index) < capacity_;
  }

  // One side's contenders that park (the header's "Contention").  The lock
  // ranks as a channel's: the pool's pull takes the receivers' one under a
  // local queue's lock, and nothing is taken under either.
  using SideLock = Ranked<typename P::Lock, LockRank::channel>;
  struct Side {
    SideLock lock;
    Atomic<bool> held{false};         // set by the lock's holder while it runs
    Atomic<std::uint64_t> parked{0};  // calls that took it; changed under it
  };

  // Runs `path` (the side's whole way, as a lock-free contender) under the
  // side's lock, with `held` set while it runs.  A flag that only the holder
  // writes, on a line the holder has in its cache: a count of the queued
  // contenders instead (two more read-modify-writes a parked call, each
  // taking the line from the holder) took 1.7 to 2 times as long from four
  // and eight threads on a free-threaded interpreter.  Between two holders
  // the flag is clear, and a fast call may slip in: one more contender.
  template <class Path>
  static auto parked(Side& side, Path&& path) {
    LockGuard<SideLock> lock(side.lock);
    side.held.store(true, std::memory_order_relaxed);
    struct Leave {
      Side& side;
      ~Leave() { side.held.store(false, std::memory_order_relaxed); }
    } leave{side};
    side.parked.store(side.parked.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return path();
  }

  [[gnu::noinline]] SendStatus send_parked(T& value) {
    return parked(senders_, [&] { return send_any<true>(value); });
  }
  [[gnu::noinline]] Received<T> receive_parked() {
    return parked(receivers_, [&] { return receive_any<true>(); });
  }

  // receive() the whole way: markers, the first block, hand-overs, claims
  // lost to other receivers.
  template <bool Parked>
  [[gnu::noinline]] Received<T> receive_any() {
    Received<T> out;
    std::uint64_t got = 0;
    out.status = take_run<Parked>(1, got, [&out](CellWord w) { out.item = Word::take(w); });
    return out;
  }

  // send() the whole way: blocks to install, the marker to wait on, full
  // and closed answers, claims lost to other senders.  Not `Parked`, a claim
  // lost, or one about to be tried while the side's lock is held, parks
  // instead.
  template <bool Parked>
  [[gnu::noinline]] SendStatus send_any(T& value) {
    const CellWord word = Word::pack(value);
    Owned spare;
    const auto allocate = [&](std::size_t cells) {
      try {
        return new_block(cells);
      } catch (...) {
        Word::restore(value, word);
        throw;
      }
    };
    Backoff<P> backoff;
    // Acquire: as in send().
    std::uint64_t t = tail_.load(mo(Site::tail_read, std::memory_order_acquire));
    for (;;) {
      // model: FAULT_SEND_IGNORES_CLOSED (a send accepted after close() returned)
      if ((t & kClosed) != 0) {
        Word::restore(value, word);
        return SendStatus::closed;
      }
      const std::uint64_t index = t >> 1;
      const Place at = place(index);
      if (at.off == at.cells) {  // the next block is being installed
        backoff.wait_for_other();
        t = tail_.load(mo(Site::tail_read, std::memory_order_acquire));
        continue;
      }
      if (capacity_ != 0 && !room_below(index)) {
        Word::restore(value, word);
        return SendStatus::full;
      }
      Block* block = tail_block_.load(std::memory_order_acquire);
      if (!Parked && senders_.held.load(std::memory_order_relaxed)) {
        Word::restore(value, word);
        return send_parked(value);
      }
      const bool last = at.off + 1 == at.cells;
      if (last) {
        // A block for the next lap, which a claim lost meanwhile may have
        // made one of another size.
        const std::uint64_t cells = place(index + 1 + at.gap).cells;
        // model: FAULT_SPARE_ANY_SIZE (a block kept from a lost claim, of another lap's size)
        if (spare == nullptr || spare->cells != cells) spare = allocate(cells);
      }
      if (!tail_.compare_exchange_strong(t, t + 2, mo(Site::claim, std::memory_order_acq_rel),
                                         mo(Site::tail_read, std::memory_order_acquire))) {
        if (!Parked) {
          Word::restore(value, word);
          return send_parked(value);
        }
        backoff.before_retry();
        continue;
      }
      if (last) {
        Block* next = spare.release();
        block->next.store(next, std::memory_order_release);
        // model: FAULT_TAIL_BEFORE_BLOCK (the tail off the marker first: claims into the old block)
        tail_block_.store(next, std::memory_order_release);
        // Off the marker.  Release (tail_off_marker; the model's
        // FAULT_TAIL_BEFORE_BLOCK): the tail_block_ above goes with it; relaxed,
        // a sender that sees the tail moved claims a cell of the new lap in
        // the old block (its write lost, the cell's receiver waiting for ever).
        // model: FAULT_TAIL_LEFT_ON_MARKER (left on the marker, every later send waits for ever)
        tail_.fetch_add(2 * at.gap, mo(Site::tail_off_marker, std::memory_order_release));
      }
      // Release (cell_write) and the receiver's acquire (cell_read): one of
      // the two roads that bring a value's own words to its receiver, the
      // claim's release above the other (relacy's
      // claim_release+cell_write and claim_release+cell_read).
      block->cell(at.off).store(word, mo(Site::cell_write, std::memory_order_release));
      return SendStatus::accepted;
    }
  }

  // A tail index above head index `h`: the receivers' hint, or else the tail
  // itself, which becomes the hint.  0 when the channel holds nothing at `h`
  // (every tail above it is at least 1); `end` then says empty or closed.
  std::uint64_t tail_above(std::uint64_t h, RecvStatus& end) noexcept {
    const std::uint64_t seen = tail_seen_.load(std::memory_order_acquire);
    if (h < seen) return seen;
    const std::uint64_t t = tail_.load(std::memory_order_acquire);
    // model: FAULT_RECV_EQUAL_ONLY (a head past a tail on its marker claims an unsent cell)
    if (h >= (t >> 1)) {
      end = (t & kClosed) != 0 ? RecvStatus::closed : RecvStatus::empty;
      return 0;
    }
    // model: FAULT_TAIL_HINT_AHEAD (a hint above the tail claims a cell never sent)
    tail_seen_.store(t >> 1, std::memory_order_release);
    return t >> 1;
  }

  // Claims up to `want` cells at the head, all in one block, and hands each
  // value to `sink` in order; `got` says how many.  Not `Parked`, as in
  // send_any.
  template <bool Parked, class Sink>
  RecvStatus take_run(std::uint64_t want, std::uint64_t& got, Sink&& sink) {
    Backoff<P> backoff;
    // Acquire: as in receive().
    std::uint64_t h = head_.load(mo(Site::head_read, std::memory_order_acquire));
    for (;;) {
      const Place at = place(h);
      if (at.off == at.cells) {  // its receiver is moving the head to the next block
        backoff.wait_for_other();
        h = head_.load(mo(Site::head_read, std::memory_order_acquire));
        continue;
      }
      RecvStatus end = RecvStatus::empty;
      const std::uint64_t seen = tail_above(h, end);
      if (seen == 0) return end;
      // model: FAULT_BLOCK_BEFORE_HEAD (loaded before the head, the block can be a retired lap's)
      Block* block = head_block_.load(std::memory_order_acquire);
      if (!Parked && receivers_.held.load(std::memory_order_relaxed)) {
        return parked(receivers_, [&] { return take_run<true>(want, got, sink); });
      }
      const std::uint64_t n = std::min({want, at.cells - at.off, seen - h});
      if (!head_.compare_exchange_strong(h, h + n, std::memory_order_acq_rel,
                                         mo(Site::head_read, std::memory_order_acquire))) {
        if (!Parked) return parked(receivers_, [&] { return take_run<true>(want, got, sink); });
        backoff.before_retry();
        continue;
      }
      if (at.off + n == at.cells) hand_over(*block, h + n + at.gap);
      // model: FAULT_RUN_REVERSED (a run taken back to front breaks FIFO)
      for (std::uint64_t k = 0; k < n; ++k) sink(read_cell(*block, at.off + k));
      count_reads(block, n, at.cells);
      got = n;
      return RecvStatus::item;
    }
  }

  // The value of a claimed cell.  Claimed, not yet written: never give up
  // on it (its sender is a few instructions from the store).  Acquire
  // (cell_read): the send's cell_write says why, and which fault shows it.
  static CellWord read_cell(Block& block, std::uint64_t off) noexcept {
    const CellWord w = block.cell(off).load(mo(Site::cell_read, std::memory_order_acquire));
    // model: FAULT_RECV_GIVES_UP (a claimed cell given up on loses an accepted value)
    return w != 0 ? w : wait_written(block, off);
  }
  [[gnu::noinline]] static CellWord wait_written(Block& block, std::uint64_t off) noexcept {
    CellWord w = 0;
    for (Backoff<P> wait;
         (w = block.cell(off).load(mo(Site::cell_read, std::memory_order_acquire))) == 0;)
      wait.wait_for_other();
    return w;
  }

  // `n` more cells of `block` read; whoever completes its count retires it.
  void count_reads(Block* block, std::uint64_t n, std::uint64_t cells) noexcept {
    // model: FAULT_FREE_ON_HANDOVER (freed at the hand-over, a block is read after it is gone)
    if (block->reads.fetch_add(n, std::memory_order_acq_rel) + n == cells) [[unlikely]] {
      retire(block);
    }
  }

  // Every cell of `block` has been read: a full-size one becomes the spare,
  // cleared, for the sender that next needs a block, unless there is one
  // already; a smaller one goes; the first, inside the channel, is never
  // touched again (its line keeps the senders' and receivers' lines apart).
  [[gnu::noinline]] void retire(Block* block) noexcept {
    Owned done(block);
    // A spare there already: this one goes, uncleared.  (The exchange below
    // decides if two retire at once.)
    if (done->embedded || done->cells != Cells ||
        spare_.load(std::memory_order_relaxed) != nullptr) {
      return;
    }
    done->reads.store(0, std::memory_order_relaxed);
    done->next.store(nullptr, std::memory_order_relaxed);
    // Zeros are stored, not the pages given back and faulted in again: a
    // channel that cycles through its blocks (one thread sending and
    // receiving) would take sixteen page faults a block, measured at twice
    // the time of a send and a receive.  The price is a spare's kChannelBlockBytes
    // resident in a drained channel.
    // model: FAULT_SPARE_NOT_CLEARED (a reused block's old values are received again)
    for (std::size_t i = 0; i < Cells; ++i) done->cell(i).store(0, std::memory_order_relaxed);
    Block* none = nullptr;
    if (spare_.compare_exchange_strong(none, done.get(),
                                       mo(Site::spare_put, std::memory_order_release),
                                       std::memory_order_relaxed)) {
      (void)done.release();
    }
  }

  // The head stands on `block`'s marker, and only this receiver moves it.
  void hand_over(Block& block, std::uint64_t next_head) noexcept {
    Block* next = block.next.load(std::memory_order_acquire);
    for (Backoff<P> wait; next == nullptr; next = block.next.load(std::memory_order_acquire)) {
      wait.wait_for_other();
    }
    // model: FAULT_HEAD_BEFORE_BLOCK (the head off the marker first: claims from the old block)
    head_block_.store(next, std::memory_order_release);
    // Release (head_hand_over; the model's FAULT_HEAD_BEFORE_BLOCK): the
    // head_block_ above goes with it; relaxed, a receiver reads a cell of the
    // block left, retired meanwhile (a value freed already: a data race).
    head_.store(next_head, mo(Site::head_hand_over, std::memory_order_release));
  }

  // Padding, not alignment: the object may live in storage the interpreter
  // aligns to 16 only.  What comes before the channel (the instance's
  // header, the pool's fixed fields) is read by every call; a line shared
  // with the tail would move to each sender's claim and back.
  char lead_pad_[kLine]{};
  // Senders' line.
  Atomic<std::uint64_t> tail_{0};
  Atomic<Block*> tail_block_{nullptr};
  Atomic<std::uint64_t> head_seen_{0};  // a head index once true
  const std::uint64_t capacity_;
  Side senders_;
  // The first block, a line that keeps the senders' line apart from the
  // receivers'.  Both write it during the first lap only: it is never
  // touched once retired.
  alignas(Block) std::byte first_block_[std::max(kLine, bytes_for(FirstCells))]{};
  // Receivers' line.
  Atomic<std::uint64_t> head_{0};
  Atomic<Block*> head_block_{nullptr};
  Atomic<std::uint64_t> tail_seen_{0};  // a tail index once true
  Atomic<Block*> spare_{nullptr};       // a retired block, cleared
  Side receivers_;
  // No line after it: a container that puts a word others write right
  // after the channel (the pool's admission counter) pads it.
};

}  // namespace quorvel
