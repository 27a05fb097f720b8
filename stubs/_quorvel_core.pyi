"""Native core of quorvel: worker-pool queues, per-worker counters, a channel
and a wait group.

Nothing here starts a thread or waits: every call returns at once, and the
caller decides how to wait.  Every method may be called from any thread,
several at once on one object.  Integer arguments that count or index are
unsigned 64-bit: a negative one raises OverflowError (it never counts from
the end), one that is not an integer and has no __index__ raises TypeError;
both carry the note "while processing '<parameter>'".  Every parameter may be
given by position or by keyword.
"""

from typing import Literal, Self, SupportsIndex, final

__all__ = [
    "ThreadPoolClosedError",
    "AtomicMetrics",
    "NativeWorkerPool",
    "FastChannel",
    "RawAsyncWaitGroup",
]

class ThreadPoolClosedError(Exception):
    """Raised by NativeWorkerPool once it is closed.

    Its only argument is the message: "Pool is closed" for a push after
    close() (and for push_local on a pool of 0 workers), "Pool is closed and
    drained" when pop_work finds nothing left for its worker in a closed pool.
    """

@final
class AtomicMetrics:
    """Per-worker counters that a NativeWorkerPool and Python code update.

    Each worker has six unsigned 64-bit counters, updated without a lock:
    active, completed, global_pull, park, injection_queue_depth and
    remote_schedule.  Once attached with NativeWorkerPool.set_metrics, the
    pool keeps global_pull, park, injection_queue_depth and remote_schedule
    up to date itself; active and completed move only through inc_active and
    dec_active.  Arithmetic wraps modulo 2**64 unchecked.  An index not below
    num_threads is ignored: updates change nothing and getters return 0,
    without an error.
    """

    def __new__(cls, num_threads: SupportsIndex) -> Self:
        """Six counters for each of num_threads workers, all 0.

        A num_threads above 2**57 - 1 raises an internal-fault exception
        ("capacity overflow"), derived from BaseException, before anything
        is allocated.
        """

    def inc_active(self, index: SupportsIndex) -> None:
        """Add 1 to worker index's active count: it started a task."""

    def dec_active(self, index: SupportsIndex) -> None:
        """Worker index ended a task: active loses 1, then completed gains 1.

        The two are separate atomic steps; a reader in between sees the first
        only.  On a fresh counter, active wraps to 2**64 - 1.
        """

    def get_active(self, index: SupportsIndex) -> int:
        """The tasks worker index has started and not yet ended."""

    def get_completed(self, index: SupportsIndex) -> int:
        """The tasks worker index has ended (the dec_active calls)."""

    def inc_global_pull(self, index: SupportsIndex) -> None:
        """Add 1 to worker index's global_pull count."""

    def get_global_pull(self, index: SupportsIndex) -> int:
        """The tasks moved from the global queue into worker index's local
        queue by batch pulls, plus the inc_global_pull calls."""

    def inc_park(self, index: SupportsIndex) -> None:
        """Add 1 to worker index's park count."""

    def get_park(self, index: SupportsIndex) -> int:
        """The pop_work calls of worker index that found nothing while the
        pool was open, plus the inc_park calls."""

    def set_injection_queue_depth(self, index: SupportsIndex, depth: SupportsIndex) -> None:
        """Store depth as worker index's injection_queue_depth (replacing it,
        not adding to it); index is converted, and reported, before depth."""

    def get_injection_queue_depth(self, index: SupportsIndex) -> int:
        """The length of the global queue as worker index last saw it: after
        a batch pull, or on a pop_work that found nothing while open."""

    def inc_remote_schedule(self, index: SupportsIndex) -> None:
        """Add 1 to worker index's remote_schedule count."""

    def get_remote_schedule(self, index: SupportsIndex) -> int:
        """The tasks push_local put into worker index's remote queue, plus the
        inc_remote_schedule calls; overflow into the global queue is not
        counted."""

@final
class NativeWorkerPool:
    """The queue core of a pool of worker threads that Python code runs.

    Tasks are any objects but None.  They wait in one unbounded global queue
    and, for each worker 0 to num_threads - 1, in a remote queue of 256 tasks
    (fed by push_local) and a local queue (filled from the global queue in
    batches of up to 128).  The pool never runs a task and never waits for
    one.
    """

    def __new__(cls, num_threads: SupportsIndex) -> Self:
        """An open, empty pool for num_threads workers.

        A pool of 0 workers has only the global queue.  A num_threads too
        large to size the pool's arrays raises an internal-fault exception
        ("capacity overflow"), derived from BaseException.
        """

    def close(self) -> None:
        """Refuse every later push; queued tasks are still handed out.

        There is no way to reopen a pool; closing it again does nothing.
        """

    def set_metrics(self, metrics: AtomicMetrics) -> None:
        """Count this pool's events in metrics from now on, replacing any
        metrics object given before.

        Raises TypeError for anything but an AtomicMetrics, None included: a
        metrics object cannot be detached.  Events of workers beyond the
        metrics object's size are not counted.
        """

    def is_closed(self) -> bool:
        """Whether close() has been called (or is under way)."""

    def is_drained(self) -> bool:
        """Whether the global queue and every worker's local and remote queue
        are empty, open or closed.

        Tasks already handed out do not count.  The queues are looked at one
        after another, so under concurrent pushes and pops this is a hint.
        """

    def push_global(self, task: object) -> None:
        """Queue task for any worker.

        Raises TypeError for None (checked first), and ThreadPoolClosedError
        "Pool is closed" once the pool is closed.
        """

    def push_local(self, index: SupportsIndex, task: object) -> None:
        """Queue task for worker index alone, in its remote queue.

        When that queue already holds 256 tasks, task goes into the global
        queue instead, where any worker may take it.  Raises, in this order:
        TypeError for None; ThreadPoolClosedError "Pool is closed" once the
        pool is closed or when it has 0 workers; RuntimeError "Worker index
        out of range" for an index not below num_threads.
        """

    def pop_work(self, index: SupportsIndex) -> object | None:
        """The next task for worker index, or None when there is none for it
        now; it never waits.

        Looks at the worker's local queue first, then pulls a batch from the
        global queue into it (while open, the worker's share of the queue
        plus one; at most 128) and returns the first of the batch, then tries
        its remote queue.  None does not mean the queues are empty: at most
        half of the workers pull from the global queue at once, and the
        others are turned away.  While the pool is open, each None counts a
        park in the metrics.

        Once the pool is closed, raises ThreadPoolClosedError "Pool is closed
        and drained" when this worker's local queue, its remote queue and the
        global queue are empty, even while other workers' queues still hold
        tasks: each worker stops on its own error, and every later call for
        it raises again.  An index not below num_threads has no queues and
        never gets a task: it returns None, or raises once the pool is closed
        and the global queue is empty.
        """

@final
class FastChannel:
    """A first-in first-out channel of objects that never blocks.

    Bounded with capacity maxsize, or unbounded when maxsize is 0.  After
    close(), sends raise and receives go on until the queue is empty.
    """

    def __new__(cls, maxsize: SupportsIndex) -> Self:
        """An open, empty channel; no storage is reserved for the capacity."""

    def close(self) -> None:
        """Refuse every later send; queued items can still be received.

        There is no way to reopen a channel; closing it again does nothing.
        """

    def is_closed(self) -> bool:
        """Whether close() has been called."""

    def try_send(self, item: object) -> bool:
        """Queue item (None included): True if it was queued, False if the
        channel is full.

        Raises RuntimeError "Channel is closed" once the channel is closed,
        full or not.
        """

    def try_recv(self) -> tuple[Literal[True], object] | tuple[Literal[False], None]:
        """Take the front item: (True, item), or (False, None) when the
        channel is empty.

        Test the flag, not the item: a None that was sent comes back as
        (True, None).  Keep the pair whole to let a type checker follow the
        flag (`got = ch.try_recv()`, then `if got[0]:` or a `match`); the
        flag unpacked into a variable of its own tells it nothing of the
        item.  Raises RuntimeError "Channel is closed" when the channel is
        closed and empty.
        """

    def qsize(self) -> int:
        """The number of items queued at this moment."""

@final
class RawAsyncWaitGroup:
    """The counter of a wait group, with the waiters to wake at zero.

    It wakes nobody itself: the add() or done() that brings the counter to
    zero returns every stored waiter, and its caller wakes them.  A waiter is
    a pair whose second element is its future.
    """

    def __new__(cls) -> Self:
        """A wait group whose counter is 0, with no waiters."""

    def add(self, delta: SupportsIndex) -> list[tuple[object, object]] | None:
        """Add delta, which may be negative, to the counter.

        Returns None when the counter does not reach 0 in this call, and
        otherwise the waiters stored until then, as a list of new pairs in
        registration order ([] when there were none).  add(0) on a zero
        counter returns None.  Raises RuntimeError when the counter would go
        below 0 or above 2**64 - 1, leaving it as it was; a delta outside the
        signed 64-bit range raises OverflowError.
        """

    def done(self) -> list[tuple[object, object]] | None:
        """Subtract 1 from the counter: add(-1).

        Returns None, or the stored waiters when the counter reaches 0.
        Raises RuntimeError "WaitGroup counter went negative: too many done()
        calls" when the counter is already 0.
        """

    def register_waiter(self, waiter: tuple[object, object]) -> bool:
        """Store waiter, to be returned by the call that brings the counter
        to 0.

        Returns True, storing nothing, when the counter is already 0: the
        caller need not wait.  Returns False when the waiter was stored.
        Raises TypeError for a waiter that is not a tuple and ValueError for
        a tuple that is not a pair, whatever the counter.
        """

    def unregister_waiter(self, fut: object) -> bool:
        """Withdraw every stored waiter whose second element is fut itself
        (compared by identity, never by equality).

        Returns True if at least one was withdrawn, False if none was stored:
        for a future that was registered, False means that an add() or done()
        has already handed its waiter over.
        """
