"""Threads linked by bounded FastChannels.

    results, stages = run_pipeline(range(1000), [parse, enrich, render], maxsize=64)

Each stage is one thread reading its inbox and writing its outbox.  A full
outbox makes the stage wait (back-pressure); a stage whose inbox is closed
and drained closes its outbox, so a shutdown flows downstream.  A stage that
fails closes its inbox as well, so the stages upstream stop too.

FastChannel never waits, so `Channel` adds the waiting: a receiver that finds
the channel empty, or a sender that finds it full, sleeps on a condition that
the other side notifies, as queue.Queue does.  A waiting stage costs no CPU.
A timeout, where one is given, bounds each wait; `None` (the default) waits
without limit, so a slow stage only slows the pipeline down.

Beside queue.Queue, for code that moves from one to the other:

    q.put(x) / q.put(x, timeout=t)     ch.send(x) / ch.send(x, timeout=t)
    q.get() / q.get(timeout=t)         ch.receive_one() / ch.receive_one(timeout=t)
    q.qsize()                          ch.qsize()
    q.shutdown()                       ch.close()
    q.is_shutdown                      ch.is_closed()
    queue.ShutDown                     Closed, a subclass of queue.ShutDown
    queue.Empty, queue.Full            Stalled, a TimeoutError
    get() until ShutDown               for x in ch.receive()

and beside asyncio.Queue, for tasks:

    await aq.put(x)                    await ch.send_async(x)
    await aq.get()                     await ch.receive_async()
    asyncio.QueueShutDown              Closed, a subclass of it too

Items come out in the order they went in.  After close() (shutdown()
without `immediate`), a send raises at once and a receive still takes what
is queued, raising once nothing is left; the iterator from receive() ends
there instead.  Channel(0) is unbounded, as Queue(0) is.  `send` and
`receive_one` block the calling thread, so a coroutine awaits the `_async`
pair instead, which lets its loop run meanwhile.  Threads and tasks, on any
number of loops, may share one channel: a task is woken on its own loop, and
a task cancelled while it waits takes nothing with it (asyncio.timeout
around an `_async` call is safe).
"""

import asyncio
import math
import queue
import threading
import time
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from typing import Any, Literal, cast

from quorvel import _quorvel_core as core


class Stalled(TimeoutError):
    """A channel made no progress for the pipeline's timeout; the message
    names what held it up."""


class Closed(queue.ShutDown, asyncio.QueueShutDown):
    """The channel is closed: a send raises it at once, a receive once the
    channel is drained.  It is the ShutDown that queue.Queue raises after
    shutdown() and asyncio.Queue's QueueShutDown, so an `except` written for
    either queue catches it."""


class DownstreamClosed(Closed):
    """The channel being sent into was closed: the stages after it have stopped."""


type _Waiter = tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]

_SEND_CLOSED = "send to a closed channel"
_FULL = "channel stayed full"
_EMPTY = "channel stayed empty and open"


class Channel[T]:
    """A FastChannel with ends that wait: `send` while it is full, `receive`
    while it is empty and open; `send_async` and `receive_async` wait the
    same way as tasks of an event loop.  `Channel[int](8)` carries ints, as
    far as a type checker knows: the core itself stores any object."""

    def __init__(self, maxsize: int = 0) -> None:
        self.raw = core.FastChannel(maxsize)
        self.maxsize = maxsize
        self._lock = threading.Lock()
        self._not_empty = threading.Condition(self._lock)
        self._not_full = threading.Condition(self._lock)
        # Threads and tasks about to wait or waiting, changed under _lock.
        # The other side reads them without it and takes the lock only to
        # wake someone: ints, whose reads write nothing where threads run at
        # once, so a send or a receive that wakes nobody touches nothing
        # else of the channel's.  A waiter counts itself, then looks at the
        # core again; the other side changes the core with a compare-and-swap,
        # then reads the count.  So the look sees the change or the read sees
        # the count, provided the count's store is not passed by the look:
        # without the GIL the interpreter stores an attribute under the
        # object's own lock, whose release is a compare-and-swap too.
        self._receivers = 0
        self._senders = 0
        # The tasks among them, longest waiting first, changed under _lock.
        # A task is woken by its future, on its own loop.
        self._receiving_tasks: deque[_Waiter] = deque()
        self._sending_tasks: deque[_Waiter] = deque()

    def qsize(self) -> int:
        """The number of items queued at this moment."""
        return self.raw.qsize()

    def is_closed(self) -> bool:
        return self.raw.is_closed()

    def close(self) -> None:
        """Refuses every later send; what is queued can still be received.
        Wakes every thread and task waiting on the channel."""
        self.raw.close()
        with self._lock:
            self._not_empty.notify_all()
            self._not_full.notify_all()
        for tasks in (self._receiving_tasks, self._sending_tasks):
            while tasks:
                self._wake_task(tasks)

    def send(self, item: T, timeout: float | None = None) -> int:
        """Sends `item`, waiting while the channel is full; returns how many
        times it waited.  Raises DownstreamClosed once the channel is closed,
        Stalled if it stays full for `timeout` seconds (None: never)."""
        raw = self.raw
        waits = 0
        deadline = None
        while True:
            # _try_send's steps, written out: the two calls were a quarter of
            # the time of a send and a receive that wake nobody.
            try:
                sent = raw.try_send(item)
            except RuntimeError:
                self._raise_if_closed(DownstreamClosed, _SEND_CLOSED)
                raise
            if sent:
                if self._receivers:
                    self._wake_one(self._not_empty, self._receiving_tasks)
                return waits
            if deadline is None:
                deadline = _deadline(timeout)
            with self._lock:
                self._senders += 1
                try:
                    # Looked at again after registering: a receive that made
                    # room since then sees the registration and notifies.
                    if self._full_and_open():
                        self._not_full.wait(_remaining(deadline, timeout, _FULL))
                finally:
                    self._senders -= 1
            waits += 1

    def receive_one(self, timeout: float | None = None) -> T:
        """Receives the oldest item, waiting while the channel is empty and
        open.  Raises Closed once it is closed and drained, Stalled if it
        stays empty and open for `timeout` seconds (None: never)."""
        deadline = None
        while True:
            got = self._try_receive()
            if got[0]:  # the item may be None: only the flag tells
                # Only the sends put items in, so each is a T.
                return cast(T, got[1])
            if deadline is None:
                deadline = _deadline(timeout)
            with self._lock:
                self._receivers += 1
                try:
                    if self._empty_and_open():
                        self._not_empty.wait(_remaining(deadline, timeout, _EMPTY))
                finally:
                    self._receivers -= 1

    def receive(self, timeout: float | None = None) -> Iterator[T]:
        """Yields items until the channel is closed and drained, then ends.
        Raises Stalled if it stays empty and open for `timeout` seconds
        (None: never)."""
        raw = self.raw
        while True:
            # _try_receive's steps, written out as in send(); receive_one()
            # only once the channel is empty.
            try:
                got = raw.try_recv()
            except RuntimeError:
                if raw.is_closed():
                    return
                raise
            if got[0]:
                if self._senders:
                    self._wake_one(self._not_full, self._sending_tasks)
                item = cast(T, got[1])
            else:
                try:
                    item = self.receive_one(timeout)
                except Closed:
                    return
            yield item

    async def send_async(self, item: T, timeout: float | None = None) -> int:
        """`send` for a task: the same answers, and the loop runs other
        tasks while this one waits.  Cancelled while it waits, it has sent
        nothing."""
        waits = 0
        deadline = None
        while not self._try_send(item):
            if deadline is None:
                deadline = _deadline(timeout)
            await self._park(False, self._full_and_open, _remaining(deadline, timeout, _FULL))
            waits += 1
        return waits

    async def receive_async(self, timeout: float | None = None) -> T:
        """`receive_one` for a task: the same answers, and the loop runs
        other tasks while this one waits.  Cancelled while it waits, it has
        taken nothing: the item it was woken for goes to the next waiter."""
        deadline = None
        while True:
            got = self._try_receive()
            if got[0]:
                return cast(T, got[1])
            if deadline is None:
                deadline = _deadline(timeout)
            await self._park(True, self._empty_and_open, _remaining(deadline, timeout, _EMPTY))

    def _try_send(self, item: T) -> bool:
        raw = self.raw
        try:
            sent = raw.try_send(item)
        except RuntimeError:
            self._raise_if_closed(DownstreamClosed, _SEND_CLOSED)
            raise
        if sent and self._receivers:
            self._wake_one(self._not_empty, self._receiving_tasks)
        return sent

    def _try_receive(self) -> tuple[Literal[True], object] | tuple[Literal[False], None]:
        raw = self.raw
        try:
            got = raw.try_recv()
        except RuntimeError:
            self._raise_if_closed(Closed, "receive from a closed and drained channel")
            raise
        if got[0] and self._senders:
            self._wake_one(self._not_full, self._sending_tasks)
        return got

    def _raise_if_closed(self, error: type[Closed], what: str) -> None:
        """Called for the core's RuntimeError: a closed channel is told by
        its state, never by the error's text."""
        if self.raw.is_closed():
            raise error(what) from None

    def _full_and_open(self) -> bool:
        return self.raw.qsize() >= self.maxsize and not self.raw.is_closed()

    def _empty_and_open(self) -> bool:
        return self.raw.qsize() == 0 and not self.raw.is_closed()

    def _wake_one(self, condition: threading.Condition, tasks: deque[_Waiter]) -> None:
        """Wakes a thread waiting on `condition` and a task waiting in `tasks`,
        where there are any: either may take what changed."""
        with self._lock:
            condition.notify()
            task_waiting = bool(tasks)
        if task_waiting:
            self._wake_task(tasks)

    def _wake_task(self, tasks: deque[_Waiter]) -> None:
        """Wakes the task that has waited longest in `tasks`; if it is gone
        (cancelled, or its loop closed), the next one."""
        current = _running_loop()
        while True:
            with self._lock:
                if not tasks:
                    return
                loop, future = tasks.popleft()
            if loop is not current:
                try:
                    loop.call_soon_threadsafe(self._resolve, tasks, future)
                    return
                except RuntimeError:
                    continue  # that loop is closed, and its task with it
            if not future.done():
                future.set_result(None)
                return

    def _resolve(self, tasks: deque[_Waiter], future: asyncio.Future[None]) -> None:
        """Runs on the woken task's loop."""
        if future.done():
            self._wake_task(tasks)  # cancelled meanwhile: the next task takes the wake-up
        else:
            future.set_result(None)

    def _count(self, receiving: bool, change: int) -> None:
        """Counts a task in or out of the waiters; under _lock."""
        if receiving:
            self._receivers += change
        else:
            self._senders += change

    async def _park(self, receiving: bool, must_wait: Callable[[], bool],
                    seconds: float | None) -> None:
        """Waits, as a task, until a wake-up or for `seconds` (None: no
        limit); the caller then looks again."""
        loop = asyncio.get_running_loop()
        future: asyncio.Future[None] = loop.create_future()
        waiter = (loop, future)
        tasks = self._receiving_tasks if receiving else self._sending_tasks
        with self._lock:
            self._count(receiving, 1)
            tasks.append(waiter)
            if not must_wait():  # looked at after registering, as a thread does
                tasks.pop()
                self._count(receiving, -1)
                return
        try:
            async with asyncio.timeout(seconds):
                await future
        except TimeoutError:
            pass  # the caller looks once more, then gives up
        except asyncio.CancelledError:
            if future.done() and not future.cancelled():
                self._wake_task(tasks)  # woken but leaving: the next task takes the wake-up
            raise
        finally:
            with self._lock:
                self._count(receiving, -1)
                if (not future.done() or future.cancelled()) and waiter in tasks:
                    tasks.remove(waiter)  # else a wake-up is on its way, and passes on


def _running_loop() -> asyncio.AbstractEventLoop | None:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


def _deadline(timeout: float | None) -> float:
    return math.inf if timeout is None else time.monotonic() + timeout


def _remaining(deadline: float, timeout: float | None, what: str) -> float | None:
    """Seconds left to wait until `deadline`, None for no limit; raises
    Stalled when none are left."""
    if timeout is None:
        return None
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        raise Stalled(f"{what} for {timeout} s")
    return remaining


class Stage(threading.Thread):
    def __init__(self, name: str, fn: Callable[[Any], Any], inbox: Channel[Any],
                 outbox: Channel[Any], timeout: float | None) -> None:
        super().__init__(name=name, daemon=True)
        self.fn = fn
        self.inbox = inbox
        self.outbox = outbox
        self.timeout = timeout
        self.items = 0
        self.full_waits = 0
        self.error: BaseException | None = None
        # When the function began on the item in hand (time.monotonic()),
        # None while the stage waits on a channel: a stall names the thread
        # that its own code has held longest.
        self.busy_since: float | None = None

    def run(self) -> None:
        try:
            for item in self.inbox.receive(self.timeout):
                self.busy_since = time.monotonic()
                try:
                    out = self.fn(item)
                finally:
                    self.busy_since = None
                self.full_waits += self.outbox.send(out, self.timeout)
                self.items += 1
        except DownstreamClosed:
            pass
        except BaseException as exc:
            self.error = exc
        finally:
            self.inbox.close()
            self.outbox.close()


class _Feeder(threading.Thread):
    """Sends the pipeline's input into its first channel; busy while the
    input's own iterator is producing the next item."""

    def __init__(self, items: Iterable[object], outbox: Channel[Any],
                 timeout: float | None) -> None:
        super().__init__(name="feeder", daemon=True)
        self.items = items
        self.outbox = outbox
        self.timeout = timeout
        self.error: BaseException | None = None
        self.busy_since: float | None = None

    def run(self) -> None:
        try:
            iterator = iter(self.items)
            while True:
                self.busy_since = time.monotonic()
                try:
                    item = next(iterator)
                except StopIteration:
                    return
                finally:
                    self.busy_since = None
                self.outbox.send(item, self.timeout)
        except DownstreamClosed:
            pass  # the stage that stopped reports why
        except BaseException as exc:
            self.error = exc
        finally:
            self.outbox.close()


def _stall_report(threads: list[Stage | _Feeder], timeout: float | None) -> str:
    now = time.monotonic()
    busy = [(now - t.busy_since, t.name) for t in threads if t.busy_since is not None]
    if not busy:
        return f"no item moved for {timeout} s, and no stage was inside its function"
    held, name = max(busy)
    return f"{name} has been on one item for {held:.2f} s; the timeout is {timeout} s"


def run_pipeline(items: Iterable[object], fns: list[Callable[[Any], Any]], *,
                 maxsize: int = 64,
                 timeout: float | None = None) -> tuple[list[object], list[Stage]]:
    """Runs `items` through one thread per function; returns the outputs and the stages.

    Raises the first stage's error, or, given a `timeout`, `Stalled` if a
    channel made no progress for that many seconds, naming the stage (or the
    feeder, when the input's iterator is what keeps it) that has been on one
    item longest.  Without one, it waits for as long as the slowest stage
    takes.
    """
    if maxsize <= 0:
        raise ValueError("a pipeline's channels are bounded: maxsize must be at least 1")
    channels: list[Channel[Any]] = [Channel(maxsize) for _ in range(len(fns) + 1)]
    stages = [Stage(f"stage-{i}-{getattr(fn, '__name__', 'fn')}", fn, channels[i],
                    channels[i + 1], timeout) for i, fn in enumerate(fns)]
    feeder = _Feeder(items, channels[0], timeout)
    threads: list[Stage | _Feeder] = [feeder, *stages]
    for thread in threads:
        thread.start()
    stalled = False
    try:
        results = list(channels[-1].receive(timeout))
    except Stalled:
        stalled = True
    finally:
        channels[-1].close()  # a stage still sending fails fast instead of stalling
    errors = [t.error for t in threads if t.error is not None]
    if (stalled and not errors) or (errors and all(isinstance(e, Stalled) for e in errors)):
        # Every thread that waits on a channel ends now; the one held up in
        # its own code is named and not waited for, since it may never return.
        for channel in channels:
            channel.close()
        raise Stalled(_stall_report(threads, timeout))
    for thread in threads:
        thread.join(timeout)
    for error in [*(s.error for s in stages), feeder.error]:
        if error is not None:
            raise error
    if any(t.is_alive() for t in threads):
        raise Stalled(f"a pipeline thread did not finish: {_stall_report(threads, timeout)}")
    return results, stages


if __name__ == "__main__":
    out, stats = run_pipeline(range(10_000), [str, str.encode, len], maxsize=16)
    assert out == [len(str(k)) for k in range(10_000)]
    for stage in stats:
        print(f"{stage.name}: {stage.items} items, waited {stage.full_waits} times on a full channel")
