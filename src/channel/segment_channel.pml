/*
 * The lock-free channel's protocol (channel/lock_free_channel.hpp), checked
 * exhaustively by SPIN for small bounds; tools/model_check.sh runs every
 * configuration and every planted fault.  The code and this model are one
 * fact set: a change to any shared access of the channel, its kind or its
 * order, changes the model in the same commit.
 *
 * What it covers: every interleaving of the channel's shared accesses as
 * sequentially consistent steps, for send() (its short path, then
 * send_any() and its parked form), receive() and receive_into()
 * (take_run), close(), size(), size_from_above(), surely_empty(), the
 * blocks' retirement and spare, and the destructor's walk; checked are
 * every outcome the header promises, that no cell is touched in a freed or
 * wrong block, that no process is left unable to finish and (cycles runs)
 * that none runs for ever.  What it does not: the C++ memory model's weak
 * behaviours (the acquire/release pairing is argued in the header and run
 * under relacy, not checked here), the sides' locks themselves, allocation
 * failure, values' own code, and sizes beyond its bounds.
 *
 * One step of a process is one access to shared memory by the C++ code (an
 * atomic load, store, fetch_add, fetch_or or compare-and-swap), with the
 * thread's own arithmetic folded into it.  Two kinds of access fold into
 * the step that follows them: allocating or freeing a block no other thread
 * can reach, and loading a word written once and kept until this thread's
 * own count (a block's next, a claimed cell once written).  A wait ("pause,
 * then yield") is a blocking guard: a wait that never ends shows as a
 * process that cannot finish, and a wait polling a freed block is a use
 * after free.  A failed compare-and-swap hands back the word it saw, as
 * compare_exchange does; a spurious failure of the weak form only repeats
 * a step and is left out.  The sides' locks are not modelled: they only
 * keep some processes from taking their steps for a while, and every step
 * taken under them is one of the steps below (the header's "Contention").
 * A call whose claim was lost takes the parked path (the same steps, a
 * lost claim there retried with the word handed back).  The lock's flag:
 * with SENDERS_HELD (RECEIVERS_HELD) a send (a receive) may find it set
 * where the code tests it and park; a try abandoned there wrote nothing
 * but a hint, so the other runs leave it clear, which keeps them small.
 * receive()'s short path (one cell, not its block's last) is take_run's
 * steps for a run of one, so the receiver of single cells runs both.
 *
 * Bounds: a first block of FC cells, in place from the start (the code's
 * embedded block, never freed and never touched once retired), then
 * blocks that double while below C, then blocks of C cells: the code's
 * growth up to kChannelBlockBytes, computed by init for any FC <= C whose
 * indices fit a byte.  Each block spans a lap of indices: its cells, then
 * a marker, then but for the first the indices up to the next power of
 * two, never used.  NS senders of NK items each, NR receivers (receiver 1
 * takes single cells, the others runs of up to RUN cells, as receive_into
 * does; with TAKE each stops after that many takes, leaving values for the
 * destructor), and one closer that closes: at any moment, or with
 * CLOSE_LAST once every send has its answer.  With SIZE_READ the closer
 * first reads size(), size_from_above() and surely_empty().  CAP 0 is
 * unbounded.  Blocks of 2 cells are the smallest with a cell that is not
 * the last.  A block is never reused except as the channel's one spare (a
 * retired full-size block, cleared, that the next sender needing a block
 * takes), so a freed block stays recognisably freed; a block's lap (a
 * ghost) tells the lives of a reused one apart.  An allocation past NB
 * fails an assertion rather than capping anything silently.
 *
 * Planted faults, one preprocessor switch each, that the checker must catch:
 *   FAULT_SEND_IGNORES_CLOSED  a send (either path) does not test CLOSED before
 *                              its claim
 *   FAULT_RECV_GIVES_UP        a receive that finds its claimed cell unwritten
 *                              counts it and answers empty
 *   FAULT_FREE_ON_HANDOVER     the reader of a block's last cell frees the block
 *                              (the head has passed it), not the count
 *   FAULT_CAPACITY_OFF_BY_ONE  full only when the count is above the capacity
 *   FAULT_RECV_EQUAL_ONLY      empty only when the head equals the tail (not
 *                              when it stands on the lap after a tail still
 *                              on its marker)
 *   FAULT_TAIL_HINT_AHEAD      the receivers' tail hint is stored one too high
 *   FAULT_BLOCK_BEFORE_HEAD    a receiver loads head_block before the head
 *   FAULT_TAIL_BEFORE_BLOCK    the tail leaves the marker before tail_block moves
 *   FAULT_HEAD_BEFORE_BLOCK    the head leaves the marker before head_block moves
 *   FAULT_TAIL_LEFT_ON_MARKER  the claimer of a last cell never moves the tail
 *                              off the marker (a process cannot finish)
 *   FAULT_HINT_ONLY            a bounded send answers full from the head hint
 *                              alone (a send loops for ever)
 *   FAULT_SPARE_NOT_CLEARED    a retired block keeps its cells' values when it
 *                              becomes the spare
 *   FAULT_RUN_REVERSED         a run of cells is taken back to front
 *   FAULT_QUICK_TAIL_FIRST     size_from_above() reads the tail before the head
 *   FAULT_SPARE_ANY_SIZE       a sender keeps the block it took for a claim it
 *                              lost, whatever size the next lap it claims needs
 *   FAULT_SHORT_BLOCK_FIRST    send()'s short path loads tail_block before the
 *                              tail
 *   FAULT_SHORT_LAST_CELL      send()'s short path takes a block's last cell too
 *   FAULT_RECV_SHORT_LAST_CELL receive()'s short path takes a block's last cell
 *                              too (no hand-over)
 *   FAULT_WALK_NO_JUMP         the destructor steps from a marker to the next
 *                              index, not over the lap's unused ones
 * Each names its site in lock_free_channel.hpp ("// model: FAULT_NAME");
 * tools/model_check.sh fails a fault without its run line or its site.
 */

#ifndef C
#define C 2
#endif
#ifndef FC
#define FC C
#endif
#ifndef CAP
#define CAP 0
#endif
#ifndef NS
#define NS 2
#endif
#ifndef NK
#define NK 2
#endif
#ifndef NR
#define NR 2
#endif
#ifndef RUN
#define RUN 1
#endif
#ifndef SIZE_READ
#define SIZE_READ 0
#endif
#ifndef CLOSE_LAST
#define CLOSE_LAST 0
#endif
#ifndef TAKE
#define TAKE 0
#endif
#ifndef SENDERS_HELD
#define SENDERS_HELD 0
#endif
#ifndef RECEIVERS_HELD
#define RECEIVERS_HELD 0
#endif
#ifndef NB
#define NB 8
#endif

/* Where the indices fall, as the code's place() and cells_below() have it,
 * for any block sizes: lap 0 is the first block's, its cells + 1 long;
 * each later lap doubles the cells while they stay below C, then every lap
 * has C; a later lap is the next power of two above its cells long, so
 * the tail and the head jump from a marker over the unused indices to the
 * next lap.  Tables filled by init before anyone runs and never written
 * again (hidden: not part of a state), for the indices a byte holds. */
#define NIDX 128
#define NLAPS 64
hidden byte lap_of[NIDX];       /* the lap of index i */
hidden byte off_of[NIDX];       /* its offset in that lap */
hidden byte cells_below[NIDX];  /* cells below index i: every index but the markers */
hidden byte lap_cells[NLAPS];   /* lap k's cells (its marker's offset) */
hidden byte lap_gap[NLAPS];     /* lap k's length less its cells: from the marker to the next lap */
#define NITEMS (NS * NK)
#define CLOSED 1
#define NONE 255
#define SIZE_ROUNDS 8

/* The tail word is index << 1 | CLOSED; the head is a plain index.  An
 * offset equal to the lap's cells is its marker. */
#define IDX(w) ((w) >> 1)
#define LAP(i) lap_of[i]
#define OFF(i) off_of[i]
#define CELLS(i) cells_below[i]
#define KCELLS(k) lap_cells[k]
#define GAP(k) lap_gap[k]
#define LAP_CELLS(i) lap_cells[lap_of[i]]
/* Block b is the live block of lap k: not freed, not spare, not reused. */
#define OWNS(b, k) (blk[b].st == LIVE && blk[b].lap == (k))
/* Cells from head index a to tail index b; none when the head stands one
 * past a tail still on its marker. */
#define BETWEEN(a, b) (CELLS(b) > CELLS(a) -> CELLS(b) - CELLS(a) : 0)
/* A count from a head read before the tail, clipped to the capacity. */
#define CLIPPED(n) (CAP > 0 && (n) > CAP -> CAP : (n))

#define UNUSED 0
#define LIVE 1
#define FREED 2
#define RETIRED 3  /* its count complete: its retirer's alone */
#define SPARE 4

typedef Block {
  byte st;       /* UNUSED, LIVE, FREED, RETIRED, SPARE */
  byte next;     /* 0: null */
  byte reads;    /* cells read and done with; C completes it */
  byte lap;      /* which lap of the index space the block serves (ghost) */
  byte size;     /* its cells: the rest of cell[] is never used */
  byte cell[C];  /* 0: not yet written, else the value */
};

Block blk[NB + 1];  /* blk[0] stands for null */
byte allocated;     /* blocks handed out so far */

/* Senders' line. */
byte tail;
byte tail_block;
byte head_seen;
/* Receivers' line. */
byte head;
byte head_block;
byte tail_seen;
byte spare_block;  /* the channel's spare */

/* Ghosts: what happened, to check against. */
byte n_accepted;           /* cells claimed by senders */
byte n_claimed;            /* cells claimed by receivers */
bool close_returned;
byte accepted_at[NITEMS];  /* cell number a send was accepted at */
byte received[NITEMS];     /* times received */
byte finished;
byte senders_done;

/* new_block(n): for a full-size block the spare if there is one (an
 * exchange), else a new block. */
inline take_block(b, n) {
  if
  :: n == C && spare_block != 0 -> b = spare_block; spare_block = 0; blk[b].st = LIVE
  :: else -> alloc(b, n)
  fi
}

/* Every cell of block b has been read: the first block is dead from here
 * (never touched again: shown as freed, so any later access fails); a
 * smaller one is freed; a full-size one is cleared and becomes the spare,
 * or is freed if there is one already.  This folds into the step that
 * completed the count: the block is its retirer's alone from there, and an
 * access by anyone else between the two steps would fail here just as it
 * does after them. */
inline retire_count(b) {
  if
  :: hlap == 0 || blk[b].size != C -> release(b)
  :: else ->
     blk[b].st = RETIRED;
     blk[b].next = 0;
     blk[b].reads = 0;
     blk[b].lap = NONE;
#ifndef FAULT_SPARE_NOT_CLEARED
     for (i : 0 .. C - 1) { blk[b].cell[i] = 0 }
     i = 0;
#endif
     if
     :: spare_block == 0 -> spare_block = b; blk[b].st = SPARE
     :: else -> release(b)
     fi
  fi
}

inline alloc(b, n) {
  allocated++;
  assert(allocated <= NB);  /* the model's bound, not the protocol's */
  b = allocated;
  blk[b].st = LIVE;
  blk[b].size = n;
  blk[b].lap = NONE
}

inline release(b) {
  assert(blk[b].st == LIVE || blk[b].st == RETIRED);  /* freed twice, or the spare freed */
  blk[b].st = FREED;
  blk[b].next = 0;
  blk[b].reads = 0;
  blk[b].lap = NONE;
  for (i : 0 .. C - 1) { blk[b].cell[i] = 0 }
  i = 0
}

/* A send returns: the block it allocated for a claim it did not make goes. */
inline drop_spare() {
  if
  :: spare != 0 -> release(spare); spare = 0
  :: else
  fi
}

#ifdef FAULT_SEND_IGNORES_CLOSED
#define OPEN(w) true
#else
#define OPEN(w) (((w) & CLOSED) == 0)
#endif

/* The tests a sender makes on a freshly loaded tail word, folded into the
 * load. */
inline examine_tail() {
  if
  :: !OPEN(t) -> goto refused
  :: else
  fi;
  off = OFF(IDX(t));
  cells = LAP_CELLS(IDX(t));
  tlap = LAP(IDX(t));
  if
  :: off == cells -> goto on_marker
  :: else
  fi
}

#ifdef FAULT_CAPACITY_OFF_BY_ONE
#define ROOM(a, b) (BETWEEN(a, b) <= CAP)
#else
#define ROOM(a, b) (BETWEEN(a, b) < CAP)
#endif

/* room_below(): the head hint first, the head itself if it says no; to
 * label yes if there is room, on to the next step if not. */
#ifdef FAULT_HINT_ONLY
#define ROOM_BY_HEAD(yes)
#else
#define ROOM_BY_HEAD(yes) \
  h = head; \
  atomic { head_seen = h; if :: ROOM(h, IDX(t)) -> h = 0; goto yes :: else fi }
#endif
#define ROOM_BELOW(yes) \
  atomic { h = head_seen; if :: ROOM(h, IDX(t)) -> h = 0; goto yes :: else fi } \
  ROOM_BY_HEAD(yes)

#ifdef FAULT_SHORT_LAST_CELL
#define SHORT_CELL (off < cells)
#else
#define SHORT_CELL (off + 1 < cells)
#endif

#define RESET_SENDER t = 0; tlap = 0; off = 0; cells = 0; b = 0

/* The claim's success, inside the step of its compare-and-swap. */
inline claim() {
  tail = t + 2;
  assert(!close_returned);  /* accepted after close() returned */
  accepted_at[v - 1] = n_accepted;
  n_accepted++;
#if CAP > 0
  assert(n_accepted - n_claimed <= CAP)  /* size above capacity */
#endif
}

/* One send after another: each one send() call, whose short path (a cell
 * that is not its block's last, in an open channel with room) goes to
 * send_any() when its tests fail, and to the parked send_any() when its
 * claim is lost or the senders' lock is held (parked: the lock's flag is
 * not modelled, so either answer may come). */
proctype sender(byte s) {
  byte k, v, t, tlap, h, off, cells, b, spare, need, i;
  bit parked;
start:
#ifdef FAULT_SHORT_BLOCK_FIRST
  b = tail_block;
#endif
  atomic {
    v = s * NK + k + 1;
    t = tail;
    off = OFF(IDX(t));
    cells = LAP_CELLS(IDX(t));
    tlap = LAP(IDX(t));
    if
    :: OPEN(t) && SHORT_CELL
    :: else -> RESET_SENDER; goto general
    fi
  }
#ifndef FAULT_SHORT_BLOCK_FIRST
  b = tail_block;
#endif
#if CAP > 0
  ROOM_BELOW(short_room);
  atomic { RESET_SENDER; goto general }
short_room:
#endif
  atomic {
    if
    :: tail == t -> claim(); goto write
#if SENDERS_HELD
    :: tail == t -> RESET_SENDER; parked = 1; goto general  /* the lock held */
#endif
    :: else -> RESET_SENDER; parked = 1; goto general
    fi
  }
  /* send_any(): from a fresh load of the tail */
general:
  atomic { t = tail; examine_tail() }
examined:
#if CAP > 0
  ROOM_BELOW(room);
  /* full; the caller sends again once a receive or a close() happened */
  atomic {
    drop_spare();
    RESET_SENDER
  }
  atomic { (head != h || (tail & CLOSED)); h = 0; parked = 0; goto start }
room:
#endif
  atomic {
    if
    :: b = tail_block
#if SENDERS_HELD
    :: !parked -> RESET_SENDER; parked = 1; goto general  /* the lock held */
#endif
    fi
  }
  /* A block for the next lap, of its size: one taken for a claim lost
   * meanwhile may be of another. */
  if
  :: off + 1 == cells ->
     atomic {
       need = KCELLS(tlap + 1);
#ifndef FAULT_SPARE_ANY_SIZE
       if :: spare != 0 && blk[spare].size != need -> release(spare); spare = 0 :: else fi;
#endif
       if :: spare == 0 -> take_block(spare, need) :: else fi;
       need = 0
     }
  :: else
  fi;
  /* The claim, of the whole word: a close() since the load fails it.  Lost
   * while parked, it hands back the word it saw; lost before, the call
   * parks and starts again without its block, which the code's frame
   * keeps until it returns: a block no one else can reach, so freed here. */
  atomic {
    if
    :: tail == t -> claim()
    :: tail != t && parked -> t = tail; b = 0; examine_tail(); goto examined
    :: tail != t && !parked -> drop_spare(); RESET_SENDER; parked = 1; goto general
    fi
  }
  if
  :: off + 1 == cells ->
     /* the next block, published before the tail leaves the marker */
     atomic {
       assert(OWNS(b, tlap));  /* wrong or freed block */
       blk[b].next = spare;
       blk[spare].lap = tlap + 1
     }
#ifdef FAULT_TAIL_BEFORE_BLOCK
     tail = tail + 2 * GAP(tlap);
     atomic { tail_block = spare; spare = 0 }
#elif defined(FAULT_TAIL_LEFT_ON_MARKER)
     atomic { tail_block = spare; spare = 0 }
#else
     atomic { tail_block = spare; spare = 0 }
     tail = tail + 2 * GAP(tlap)
#endif
  :: else
  fi;
write:
  atomic {
    assert(OWNS(b, tlap));  /* wrong or freed block */
    assert(off < blk[b].size);  /* cell beyond its block */
    blk[b].cell[off] = v;
    RESET_SENDER;
    parked = 0;
    drop_spare();
    k++;
    if
    :: k < NK -> goto start
    :: else -> goto out
    fi
  }
on_marker:
  /* the next block is being installed */
  atomic { (tail != t); t = tail; examine_tail(); goto examined }
refused:
  /* closed: this sender's later items would be refused too */
  atomic {
    RESET_SENDER;
    parked = 0;
    drop_spare()
  }
out:
  atomic { senders_done++; finished++ }
}

/* The receiver's test on a freshly loaded head, folded into the load. */
inline examine_head() {
  off = OFF(h);
  cells = LAP_CELLS(h);
  hlap = LAP(h);
  if
  :: off == cells -> goto on_marker
  :: else
  fi
}

/* The run's j-th cell. */
#ifdef FAULT_RUN_REVERSED
#define CELL_J (off + n - 1 - j)
#else
#define CELL_J (off + j)
#endif

#define RESET_RECEIVER h = 0; hlap = 0; t = 0; seen = 0; off = 0; cells = 0; b = 0; n = 0; j = 0

/* One take_run(want) after another until one answers closed; an empty
 * answer is retried once the head or the tail has changed. */
proctype receiver(byte want) {
  byte h, hlap, t, seen, off, cells, b, n, j, v, at, i, got;
  bit parked;
start:
#ifdef FAULT_BLOCK_BEFORE_HEAD
  b = head_block;
#endif
  atomic { h = head; examine_head() }
look:
  atomic {
    seen = tail_seen;
    if
    :: h < seen -> goto seen_ahead
    :: else
    fi
  }
  atomic {
    t = tail;
    seen = IDX(t);
#ifdef FAULT_RECV_EQUAL_ONLY
    if
    :: h == seen ->
#else
    if
    :: h >= seen ->
#endif
       if
       :: t & CLOSED ->
          assert(n_claimed >= n_accepted);  /* closed with an accepted item left */
          goto finish
       :: else -> goto answered_empty
       fi
    :: else
    fi
  }
#ifdef FAULT_TAIL_HINT_AHEAD
  tail_seen = seen + 1;
#else
  tail_seen = seen;
#endif
seen_ahead:
#ifndef FAULT_BLOCK_BEFORE_HEAD
  b = head_block;
#endif
  /* Nothing of b is touched before this claim succeeds. */
  atomic {
    n = want;
    if :: n > cells - off -> n = cells - off :: else fi;
    /* seen - h as the code's unsigned subtraction: huge if seen < h */
    if :: seen > h && n > seen - h -> n = seen - h :: else fi;
    if
    :: head == h ->
       head = h + n;
       n_claimed = n_claimed + n;
       assert(n_claimed <= n_accepted)  /* claimed a cell no send was accepted at */
#if RECEIVERS_HELD
    :: head == h && !parked -> RESET_RECEIVER; parked = 1; goto start  /* the lock held */
    :: head != h && parked -> h = head; n = 0; examine_head(); goto look
    :: head != h && !parked -> RESET_RECEIVER; parked = 1; goto start
#else
    /* Lost: the call parks and starts again from a fresh load of the head,
     * which is also every run of the parked retry with the head handed
     * back (that load can come at once). */
    :: else -> RESET_RECEIVER; goto start
#endif
    fi
  }
  if
#ifdef FAULT_RECV_SHORT_LAST_CELL
  :: off + n == cells && (want != 1 || parked) ->
#else
  :: off + n == cells ->
#endif
     /* hand-over: wait for the next block, which its last sender stored first */
#ifdef FAULT_HEAD_BEFORE_BLOCK
     atomic {
       (blk[b].next != 0 || !OWNS(b, hlap));
       assert(OWNS(b, hlap));  /* wrong or freed block */
       v = blk[b].next
     }
     head = h + n + GAP(hlap);
     atomic { head_block = v; v = 0 }
#else
     atomic {
       (blk[b].next != 0 || !OWNS(b, hlap));
       assert(OWNS(b, hlap));  /* wrong or freed block */
       head_block = blk[b].next
     }
     head = h + n + GAP(hlap)
#endif
  :: else
  fi;
read_cell:
  atomic {
#ifdef FAULT_RECV_GIVES_UP
    assert(OWNS(b, hlap));  /* wrong or freed block */
    if
    :: blk[b].cell[CELL_J] == 0 ->
       blk[b].reads = blk[b].reads + n;
       if :: blk[b].reads == cells -> retire_count(b) :: else fi;
       goto answered_empty
    :: else
    fi;
#else
    /* a claimed cell is always written: wait for its sender */
    (blk[b].cell[CELL_J] != 0 || !OWNS(b, hlap));
#endif
    assert(OWNS(b, hlap));  /* wrong or freed block */
    v = blk[b].cell[CELL_J];
    at = CELLS(h) + j;
    assert(received[v - 1] == 0);  /* received twice */
    assert(accepted_at[v - 1] == at);  /* out of the order of acceptance */
    at = 0;
    received[v - 1]++;
    v = 0;
    j++;
    if
    :: j < n -> goto read_cell
    :: else
    fi;
    /* The count of the run's reads, in the same step: a word written once
     * and kept until this count is read; the count itself is the next
     * shared access. */
    blk[b].reads = blk[b].reads + n;
#ifdef FAULT_FREE_ON_HANDOVER
    if :: off + n == cells -> retire_count(b) :: else fi;
#else
    if :: blk[b].reads == cells -> retire_count(b) :: else fi;
#endif
    RESET_RECEIVER;
    parked = 0;
#if TAKE > 0
    got++;
    if :: got == TAKE -> goto finish :: else fi;
#endif
    goto start
  }

on_marker:
  /* its receiver is moving the head to the next block */
  atomic { (head != h); h = head; examine_head(); goto look }
answered_empty:
  /* the caller tries again once something changed */
  atomic { (tail != t || head != h); RESET_RECEIVER; parked = 0; goto start }
finish:
  atomic { RESET_RECEIVER; parked = 0; got = 0; finished++ }
}

/* What the closer sees of the channel before it closes it.  held is what
 * the channel held when the tail was read. */
inline observe() {
  /* size(): head, then tail and head until the head held still across a
   * tail load (at most SIZE_ROUNDS times; else the head read before the
   * last tail, which can only overstate), clipped to the capacity. */
  h = head;
  for (round : 1 .. SIZE_ROUNDS) {
    atomic { t = IDX(tail); held = n_accepted - n_claimed }
    atomic {
      again = head;
      if
      :: again == h -> exact = true; break
      :: else -> if :: round < SIZE_ROUNDS -> h = again :: else fi
      fi
    }
  }
  atomic {
    size = CLIPPED(BETWEEN(h, t));
    assert((exact && size == held) || (!exact && size >= held));  /* size() not true when the tail was read */
#if CAP > 0
    assert(size <= CAP);  /* size above capacity */
#endif
    again = 0; round = 0; exact = false
  }
  /* size_from_above(): the head, then the tail */
#ifdef FAULT_QUICK_TAIL_FIRST
  atomic { t = IDX(tail); held = n_accepted - n_claimed }
  h = head;
#else
  h = head;
  atomic { t = IDX(tail); held = n_accepted - n_claimed }
#endif
  atomic {
    size = CLIPPED(BETWEEN(h, t));
    assert(held == 0 || size > 0);  /* size_from_above() 0 with an item queued */
#if CAP > 0
    assert(size <= CAP);  /* size above capacity */
#endif
  }
  /* surely_empty(): the head, then the tail unless the tail hint is above
   * the head */
  h = head;
  atomic {
    seen = tail_seen;
    if
    :: h < seen -> goto surely_empty_done
    :: else
    fi
  }
  atomic {
    t = tail;
    if
    :: !(t & CLOSED) && h >= IDX(t) -> assert(n_claimed >= n_accepted)  /* surely_empty() with an item queued */
    :: else
    fi
  }
surely_empty_done:
  atomic { h = 0; t = 0; seen = 0; held = 0; size = 0 }
}

proctype closer() {
  byte h, t, seen, again, round;
  int held, size;
  bool exact;
#if SIZE_READ
  observe();
#endif
#if CLOSE_LAST
  /* every send has its answer first: none may then be refused, so every
   * process finishing is every send accepted */
  (senders_done == NS);
#endif
  atomic { tail = tail | CLOSED; close_returned = true }
  finished++
}

/* The tables of the lap layout: the code's kGrowing laps, then laps of C
 * cells, kLap = bit_ceil(C + 1) long. */
inline lay_out_laps() {
  k = 0; i = 0; below = 0; cells = FC; length = FC + 1;
  do
  :: i < NIDX ->
     assert(k < NLAPS);
     lap_cells[k] = cells;
     lap_gap[k] = length - cells;
     for (j : 0 .. length - 1) {
       if
       :: i < NIDX ->
          lap_of[i] = k;
          off_of[i] = j;
          cells_below[i] = below + (j < cells -> j : cells);
          i++
       :: else
       fi
     }
     below = below + cells;
     k++;
     if :: 2 * cells < C -> cells = 2 * cells :: else -> cells = C fi;
     length = 1;
     do :: length <= cells -> length = 2 * length :: else -> break od
  :: else -> break
  od;
  /* Every index a tail can reach, after its last cell and a marker's jump,
   * is in the tables (the model's bound, not the protocol's). */
  assert(cells_below[NIDX - 1] > NITEMS);
  k = 0; i = 0; j = 0; below = 0; cells = 0; length = 0
}

init {
  byte i, j, k, h, hlap, t, b, nx, v, below, cells, length;
  d_step { lay_out_laps() }
  for (i : 0 .. NITEMS - 1) { accepted_at[i] = NONE }
  /* The first block, in place before anyone runs, as the constructor does. */
  alloc(b, FC);
  blk[b].lap = 0;
  tail_block = b;
  head_block = b;
  b = 0;
  atomic {
    for (i : 0 .. NS - 1) { run sender(i) }
    if :: NR > 0 -> run receiver(1) :: else fi;
    for (i : 1 .. NR - 1) { run receiver(RUN) }
    run closer()
  }
  (finished == NS + NR + 1);
  d_step {
    /* The destructor, as the code walks: from the head to the tail, each
     * cell's value discarded (and counted as received), at each marker the
     * block it leaves released and a jump over the lap's unused indices to
     * the next lap's first; then the block it stands in. */
    h = head;
    t = IDX(tail);
    b = head_block;
    do
    :: h < t && OFF(h) == LAP_CELLS(h) ->
       nx = blk[b].next;
       release(b);
       b = nx;
#ifdef FAULT_WALK_NO_JUMP
       h++
#else
       h = h + GAP(LAP(h))
#endif
    :: h < t && OFF(h) != LAP_CELLS(h) ->
       hlap = LAP(h);
       assert(OWNS(b, hlap));  /* wrong or freed block */
       v = blk[b].cell[OFF(h)];
       assert(v != 0);  /* an accepted cell never written */
       assert(received[v - 1] == 0);  /* received twice */
       assert(accepted_at[v - 1] == CELLS(h));  /* out of the order of acceptance */
       received[v - 1]++;
       h++
    :: else -> break
    od;
    /* Every accepted item received once (or left to the destructor),
     * nothing refused received.  FIFO, over all senders and so per sender:
     * each item was received by the claimer of the cell it was accepted at
     * (asserted as it was read), and claims follow the head in order. */
    for (i : 0 .. NITEMS - 1) {
      if
      :: accepted_at[i] != NONE -> assert(received[i] == 1)  /* accepted item lost */
      :: else -> assert(received[i] == 0)
      fi
    }
    if
    :: b != 0 -> release(b)
    :: else
    fi;
    if
    :: spare_block != 0 -> blk[spare_block].st = FREED
    :: else
    fi;
    for (i : 1 .. NB) { assert(blk[i].st == UNUSED || blk[i].st == FREED) }  /* a block leaked */
  }
}
