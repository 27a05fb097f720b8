"""A concurrent.futures executor whose queues are a NativeWorkerPool.

    with NativeExecutor(max_workers=4) as ex:
        print(ex.submit(pow, 2, 10).result())

It stands in for a ThreadPoolExecutor: it is one to `isinstance` (so asyncio
takes it as a loop's default executor), with the same constructor, the
attributes its users read (`_max_workers`, `_threads`, `_broken`,
`_shutdown`, `_thread_name_prefix`), futures of a class `Future` that
subclasses `concurrent.futures.Future` and differs only in the class of its
condition (see `_Condition`), threads started as submits need them and named
as that executor names them, `shutdown(wait, cancel_futures)`, a broken pool
when an initializer fails, workers joined at interpreter exit, submits
refused once that exit has begun, and threads that end when the executor is
dropped without a shutdown.  Of ThreadPoolExecutor's own code it uses only
the counter that numbers default names: the queueing and the threads below
are its own.

Order.  Tasks start in the order they were submitted, as from
ThreadPoolExecutor's one shared queue: a free worker always takes the oldest
task that no worker has taken, so no task waits behind one that blocks while
a worker is free, and a task that waits for a later one (a latch released by
the next task, a parent waiting for its children) never waits for a worker
that another task holds, unless every worker is busy, as there.  Submits from
several threads are ordered as the pool accepted them.  Two free workers
take two tasks in that order but may begin running them in either, as in
ThreadPoolExecutor.

Placement.  Every submit goes into the pool's global queue, and every worker
serves one index of the pool, 0: batches pulled from the global queue go
into that index's local queue, and the pops of one index take tasks in the
order they were queued, so the pool's global and local queues act as the
one shared queue.  What this gives up is the pool's locality (each worker
its own index, pulling batches no other worker touches): where threads
really run at once, the workers meet on that index's lock on every task.
A worker sleeps only while `is_drained()` says that no queue holds a task,
and every submit wakes a sleeper, so no task waits while a worker sleeps.
Sleeping is one blocking `get` with no timeout: an idle executor costs no
CPU.
"""

import _thread
import collections
import os
import sys
import threading
import time
import weakref
from collections.abc import Callable
from concurrent.futures import Executor, ThreadPoolExecutor
from concurrent.futures import Future as _StdFuture
from concurrent.futures._base import LOGGER, PENDING
from concurrent.futures.thread import BrokenThreadPool
from queue import SimpleQueue
from typing import Any

from quorvel import _quorvel_core as core

_Closed = core.ThreadPoolClosedError
# The one index every worker serves (see Placement).
_SHARED = 0
# How often a worker that found nothing looks again before it sleeps.  One
# submitter feeding many workers wakes a sleeper with nearly every submit
# when workers sleep at once, and a wake is a system call on the submitting
# thread: 16 workers took 2-4 times as long without these looks where
# threads really run at once.  Under the GIL nothing can arrive while a
# worker looks (the submitter waits for the GIL it holds), so it does not.
_LOOKS = 64 if not getattr(sys, "_is_gil_enabled", lambda: True)() else 0


class _Tally:
    """Two counts that many threads add to at once: tasks submitted and
    tasks taken out of the pool.  Each count is spread over slots of an
    AtomicMetrics (one 64-byte line a slot, added to atomically), and a
    thread adds to the slot its identity picks, so threads that submit or
    work at once seldom share a line; a shared Python int would lose adds
    where threads really run at once, and a lock would be a line every
    submit takes."""

    SLOTS = 16

    def __init__(self) -> None:
        self.counts = core.AtomicMetrics(self.SLOTS)
        self.submitted = self.counts.inc_remote_schedule
        self.taken = self.counts.inc_global_pull

    def queued(self) -> int:
        counts, slots = self.counts, range(self.SLOTS)
        # Taken first: every task counted there was submitted before this
        # look at the submits, so the difference is never negative.
        taken = sum(counts.get_global_pull(i) for i in slots)
        return sum(counts.get_remote_schedule(i) for i in slots) - taken


_get_ident = _thread.get_ident
_SLOT_MASK = _Tally.SLOTS - 1  # a power of two


def _slot() -> int:
    # Thread identities are addresses of thread records a stack apart: their
    # page numbers differ from thread to thread.
    return _get_ident() >> 12 & _SLOT_MASK
type _Task = tuple[_StdFuture[Any], Callable[..., Any], tuple[Any, ...], dict[str, Any]]

class _Condition(_thread.RLock):  # type: ignore[misc]
    """An RLock that is its own condition variable, with threading.Condition's
    own wait and notify.  Every task makes a Future, and every Future a
    condition: the standard one, an RLock wrapped in a Python object with
    five bound methods and a deque, was the bulk of a Future's cost and of
    the objects that the cyclic collector keeps traversing while many futures
    are alive; this one is a single object, entered without a Python call."""

    _waiters: Any = ()  # until a thread waits: most futures are never waited on

    def wait(self, timeout: float | None = None) -> bool:
        if not self._waiters:
            self._waiters = collections.deque()
        return threading.Condition.wait(self, timeout)  # type: ignore[arg-type]

    notify = threading.Condition.notify
    notify_all = threading.Condition.notify_all


class Future[T](_StdFuture[T]):
    """A concurrent.futures.Future in every respect but the class of its
    condition: the same fields, set as Future.__init__ sets them, and the
    same name, which its repr and its errors show."""

    def __init__(self) -> None:
        self._condition = _Condition()  # type: ignore[assignment]
        self._state = PENDING
        self._result = None
        self._exception = None
        self._waiters = []
        self._done_callbacks: list[Callable[[_StdFuture[T]], object]] = []


# Only while the fields are the ones Future.__init__ makes; another version of
# the standard library gets its own Future.
if set(vars(Future())) != set(vars(_StdFuture())):
    Future = _StdFuture  # type: ignore[misc, assignment]

# The shared state of every executor not yet collected, whether or not it has
# started a thread, so that interpreter exit can close them all (a submit
# from an atexit handler is refused, not lost) and join their threads;
# _exit_lock guards it together with _exiting.
_every: weakref.WeakSet["_Workers"] = weakref.WeakSet()
_exiting = False
_exit_lock = threading.Lock()


def _python_exit() -> None:
    global _exiting
    with _exit_lock:
        _exiting = True
        every = list(_every)
    for workers in every:
        workers.stop()
    for thread in [t for workers in every for t in workers.finish()]:
        thread.join()


# Run before the interpreter joins its non-daemon threads, as the standard
# executor's own hook is: queued tasks still run, then the workers end.
threading._register_atexit(_python_exit)  # type: ignore[attr-defined]
if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_exit_lock.acquire,
                        after_in_child=_exit_lock._at_fork_reinit,  # type: ignore[attr-defined]
                        after_in_parent=_exit_lock.release)
    # As the standard executor forgets its threads: the child's copies of
    # the executors have no threads, and their locks may be held for good.
    os.register_at_fork(after_in_child=_every.clear)


class _Workers:
    """What the worker threads share.  It holds no reference to the executor,
    so that dropping the executor can stop them."""

    def __init__(self, max_workers: int, prefix: str,
                 initializer: Callable[..., object] | None, initargs: tuple[Any, ...]) -> None:
        self.pool = core.NativeWorkerPool(max_workers)
        self.metrics = core.AtomicMetrics(max_workers)
        self.pool.set_metrics(self.metrics)
        self.max_workers = max_workers
        self.prefix = prefix
        self.initializer = initializer
        self.initargs = initargs
        # Every thread started, running or ended (the executor's _threads);
        # grows under start_lock, and its size is the next thread's index.
        self.threads: set[threading.Thread] = set()
        self.spare = True  # fewer threads than max_workers
        self.stopped = False  # finish() was called; under start_lock
        self.start_lock = threading.Lock()
        # Parked workers that no waker has claimed yet, under sleep_lock; a
        # waker claims one and puts one token into `wakeups`.
        self.sleepers = 0
        self.sleep_lock = threading.Lock()
        self.wakeups: SimpleQueue[None] = SimpleQueue()
        self.tally = _Tally()
        self.broken: str | None = None  # set before the pool is closed
        self.owner: weakref.ref[NativeExecutor] | None = None

    # -- threads

    def start_thread(self) -> None:
        with self.start_lock:
            if self.spare and not self.stopped:
                self.start_locked()

    def start_locked(self) -> None:
        index = len(self.threads)
        thread = threading.Thread(target=_work, args=(self, index),
                                  name=f"{self.prefix}_{index}")
        thread.start()
        self.threads.add(thread)
        self.spare = len(self.threads) < self.max_workers

    def owner_dropped(self, _: object) -> None:
        self.stop()

    def finish(self) -> list[threading.Thread]:
        """After stop(): no more threads start; returns those to join."""
        with self.start_lock:
            self.stopped = True
            # A submit that queued its task just before the close may not have
            # started its thread yet, and now never will.
            if not self.threads and not self.pool.is_drained():
                self.start_locked()
            return list(self.threads)

    def stop(self) -> None:
        """Closes the pool and wakes every sleeper.  Takes no lock: the
        executor's weakref callback calls it, wherever the collector runs."""
        self.pool.close()
        for _ in range(self.max_workers):
            self.wakeups.put(None)

    # -- sleeping and waking

    def wake_one(self) -> None:
        with self.sleep_lock:
            if self.sleepers:
                self.sleepers -= 1
                self.wakeups.put(None)

    def park(self) -> None:
        with self.sleep_lock:
            self.sleepers += 1
        # Registered before this look: a submit that the look misses comes
        # after it, sees the registration and leaves a token.
        if self.pool.is_drained() and not self.pool.is_closed():
            self.wakeups.get()
            return
        with self.sleep_lock:
            if self.sleepers:
                self.sleepers -= 1
            # Otherwise a waker claimed this registration; its token stays
            # queued and wakes the next sleeper once, for nothing.

    # -- finding work

    def take_all(self) -> list[_Task]:
        """After stop(): every task not yet taken, oldest first."""
        pop = self.pool.pop_work
        taken: list[_Task] = []
        while True:
            try:
                task = pop(_SHARED)
            except _Closed:
                return taken
            if task is None:
                time.sleep(0)  # a worker is moving a batch into the index
            else:
                self.tally.taken(_slot())
                taken.append(task)  # type: ignore[arg-type]

    def break_pool(self) -> None:
        self.broken = "A thread initializer failed, the thread pool is not usable anymore"
        self.stop()
        # Only now, so that a submit after the executor reads as broken fails.
        owner = self.owner() if self.owner is not None else None
        if owner is not None:
            owner._broken = self.broken  # type: ignore[assignment]  # a bool to typeshed
        for future, *_ in self.take_all():
            if future.set_running_or_notify_cancel():
                future.set_exception(BrokenThreadPool(self.broken))


def _work(workers: _Workers, index: int) -> None:
    if workers.initializer is not None:
        try:
            workers.initializer(*workers.initargs)
        except BaseException:
            LOGGER.critical("Exception in initializer:", exc_info=True)
            workers.break_pool()
            return
    pop = workers.pool.pop_work
    park = workers.park
    begin, end = workers.metrics.inc_active, workers.metrics.dec_active
    count_taken, slot = workers.tally.taken, _slot()
    task: Any
    future: Any
    fn: Any
    args: Any
    kwargs: Any
    result: Any
    looks = range(1 + _LOOKS)  # the first look, then the looks again
    while True:
        try:
            for _ in looks:
                task = pop(_SHARED)
                if task is not None:
                    break
        except _Closed:
            return  # closed, and no task is left that no worker has taken
        if task is None:
            # Nothing of this thread's may keep a result alive while it sleeps.
            future = fn = args = kwargs = result = None
            park()
            continue
        count_taken(slot)
        future, fn, args, kwargs = task
        task = None
        if not future.set_running_or_notify_cancel():
            continue
        begin(index)
        try:
            result = fn(*args, **kwargs)
        except BaseException as exc:
            future.set_exception(exc)
        else:
            future.set_result(result)
        finally:
            end(index)


class NativeExecutor(ThreadPoolExecutor):
    """ThreadPoolExecutor's contract on a NativeWorkerPool (see the module)."""

    def __init__(self, max_workers: int | None = None, thread_name_prefix: str = "",
                 initializer: Callable[..., object] | None = None,
                 initargs: tuple[Any, ...] = ()) -> None:
        # ThreadPoolExecutor.__init__ is not called: it would make the queue
        # and the locks of its own queueing.
        if max_workers is None:
            max_workers = min(32, (os.process_cpu_count() or 1) + 4)
        if max_workers <= 0:
            raise ValueError("max_workers must be greater than 0")
        if initializer is not None and not callable(initializer):
            raise TypeError("initializer must be a callable")
        self._max_workers = self.max_workers = max_workers
        # The standard executor's counter: default names stay unique among both.
        counter = self._counter  # type: ignore[attr-defined]  # not in typeshed
        prefix = thread_name_prefix or f"ThreadPoolExecutor-{counter()}"
        self._thread_name_prefix = prefix
        self._workers = workers = _Workers(max_workers, prefix, initializer, initargs)
        self._threads = workers.threads
        self._broken = False
        self._shutdown = False
        self._push = workers.pool.push_global
        self._count_submit = workers.tally.submitted
        # Dropped without shutdown(), the executor still lets its queued tasks
        # run and its threads end.  The threads keep the reference alive (in
        # a cycle with the executor it would die unheard).
        workers.owner = weakref.ref(self, workers.owner_dropped)
        with _exit_lock:
            _every.add(workers)
            if _exiting:  # made by an atexit handler, say: it takes no task
                workers.stop()

    @property
    def metrics(self) -> core.AtomicMetrics:
        return self._workers.metrics

    def queued_tasks(self) -> int:
        """Tasks submitted that no worker has taken yet (cancelled ones
        among them until a worker or a shutdown takes them out), as
        ThreadPoolExecutor's `_work_queue.qsize()` counts them.  A snapshot:
        other threads may change it at once."""
        return self._workers.tally.queued()

    def running_tasks(self) -> int:
        """Tasks whose function is running now, on all workers together."""
        m = self._workers.metrics
        return sum(m.get_active(i) for i in range(self._max_workers))

    def submit[**P, T](self, fn: Callable[P, T], /, *args: P.args,
                       **kwargs: P.kwargs) -> Future[T]:
        future: Future[T] = Future()
        # Counted before the push: a worker can take the task and count it
        # before this thread runs on, and `queued` must never see that.  The
        # slot is _slot()'s, computed here without a call: every submit pays it.
        slot = _get_ident() >> 12 & _SLOT_MASK
        self._count_submit(slot)
        try:
            self._push((future, fn, args, kwargs))
        except _Closed:
            self._workers.tally.taken(slot)  # refused: as if taken out at once
            raise self._refusal() from None
        workers = self._workers
        if workers.sleepers:
            workers.wake_one()
        elif workers.spare:
            workers.start_thread()
        return future

    submit.__doc__ = Executor.submit.__doc__

    def _refusal(self) -> Exception:
        if self._workers.broken:
            return BrokenThreadPool(self._workers.broken)
        if _exiting and not self._shutdown:
            return RuntimeError("cannot schedule new futures after interpreter shutdown")
        return RuntimeError("cannot schedule new futures after shutdown")

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        workers = self._workers
        self._shutdown = True
        workers.stop()
        if cancel_futures:
            for future, *_ in workers.take_all():
                future.cancel()
        threads = workers.finish()
        if wait:
            for thread in threads:
                thread.join()

    shutdown.__doc__ = Executor.shutdown.__doc__


def print_metrics(ex: NativeExecutor) -> None:
    m = ex.metrics
    print("worker  completed  active  global_pull  park  queue_depth")
    for i in range(ex.max_workers):
        print(f"{i:>6}  {m.get_completed(i):>9}  {m.get_active(i):>6}  {m.get_global_pull(i):>11}"
              f"  {m.get_park(i):>4}  {m.get_injection_queue_depth(i):>11}")


def _fan_out(ex: NativeExecutor, n: int) -> int:
    # Waiting inside a task for tasks it submitted: the other workers run them.
    return sum(f.result() for f in [ex.submit(pow, k, 2) for k in range(n)])


if __name__ == "__main__":
    with NativeExecutor(4) as ex:
        squares = list(ex.map(pow, range(10_000), [2] * 10_000, timeout=30))
        total = ex.submit(_fan_out, ex, 100).result(timeout=30)
        assert squares == [k * k for k in range(10_000)]
        assert total == sum(k * k for k in range(100))
    print_metrics(ex)
