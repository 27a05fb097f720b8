"""Threads linked by bounded FastChannels.

    results, stages = run_pipeline(range(1000), [parse, enrich, render], maxsize=64)

Each stage is one thread reading its inbox and writing its outbox.  A full
outbox makes the stage wait (back-pressure); a stage whose inbox is closed
and drained closes its outbox, so a shutdown flows downstream.  A stage that
fails closes its inbox as well, so the stages upstream stop too.
"""

import threading
import time
from collections.abc import Callable, Iterable, Iterator
from typing import Any

from quorvel import _quorvel_core as core

CLOSED = "Channel is closed"
_MAX_DELAY = 1e-3


class Stalled(TimeoutError):
    pass


class DownstreamClosed(Exception):
    """The channel being sent into was closed: the stages after it have stopped."""


def send(channel: core.FastChannel, item: object, timeout: float) -> int:
    """Sends `item`, waiting while `channel` is full; returns how many times it waited."""
    waits = 0
    delay = 1e-6
    deadline = 0.0
    while True:
        try:
            if channel.try_send(item):
                return waits
        except RuntimeError:
            raise DownstreamClosed from None
        if waits == 0:
            deadline = time.monotonic() + timeout
        elif time.monotonic() > deadline:
            raise Stalled(f"channel stayed full for {timeout} s")
        waits += 1
        time.sleep(delay)
        delay = min(delay * 2, _MAX_DELAY)


def receive(channel: core.FastChannel, timeout: float) -> Iterator[object]:
    """Yields items until `channel` is closed and drained."""
    delay = 1e-6
    deadline = time.monotonic() + timeout
    while True:
        try:
            has_item, item = channel.try_recv()
        except RuntimeError as exc:
            if str(exc) != CLOSED:
                raise
            return
        if has_item:  # item may be None: only has_item tells
            yield item
            delay = 1e-6
            deadline = time.monotonic() + timeout
            continue
        if time.monotonic() > deadline:
            raise Stalled(f"channel stayed empty and open for {timeout} s")
        time.sleep(delay)
        delay = min(delay * 2, _MAX_DELAY)


class Stage(threading.Thread):
    def __init__(self, name: str, fn: Callable[[Any], Any], inbox: core.FastChannel,
                 outbox: core.FastChannel, timeout: float) -> None:
        super().__init__(name=name, daemon=True)
        self.fn = fn
        self.inbox = inbox
        self.outbox = outbox
        self.timeout = timeout
        self.items = 0
        self.full_waits = 0
        self.error: BaseException | None = None

    def run(self) -> None:
        try:
            for item in receive(self.inbox, self.timeout):
                self.full_waits += send(self.outbox, self.fn(item), self.timeout)
                self.items += 1
        except DownstreamClosed:
            pass
        except BaseException as exc:
            self.error = exc
        finally:
            self.inbox.close()
            self.outbox.close()


def _feed(items: Iterable[object], outbox: core.FastChannel, timeout: float,
          errors: list[BaseException]) -> None:
    try:
        for item in items:
            send(outbox, item, timeout)
    except DownstreamClosed:
        pass  # the stage that stopped reports why
    except BaseException as exc:
        errors.append(exc)
    finally:
        outbox.close()


def run_pipeline(items: Iterable[object], fns: list[Callable[[Any], Any]], *,
                 maxsize: int = 64, timeout: float = 10.0) -> tuple[list[object], list[Stage]]:
    """Runs `items` through one thread per function; returns the outputs and the stages.

    Raises the first stage's error, or `Stalled` if a channel made no
    progress for `timeout` seconds.
    """
    channels = [core.FastChannel(maxsize) for _ in range(len(fns) + 1)]
    stages = [Stage(f"stage-{i}-{getattr(fn, '__name__', 'fn')}", fn, channels[i],
                    channels[i + 1], timeout) for i, fn in enumerate(fns)]
    feed_errors: list[BaseException] = []
    feeder = threading.Thread(target=_feed, args=(items, channels[0], timeout, feed_errors),
                              name="feeder", daemon=True)
    feeder.start()
    for stage in stages:
        stage.start()
    try:
        results = list(receive(channels[-1], timeout))
    finally:
        channels[-1].close()  # a stage still sending fails fast instead of stalling
        for thread in [feeder, *stages]:
            thread.join(timeout)
    for stage in stages:
        if stage.error is not None:
            raise stage.error
    if feed_errors:
        raise feed_errors[0]
    if any(t.is_alive() for t in [feeder, *stages]):
        raise Stalled("a pipeline thread did not finish")
    return results, stages


if __name__ == "__main__":
    out, stats = run_pipeline(range(10_000), [str, str.encode, len], maxsize=16)
    assert out == [len(str(k)) for k in range(10_000)]
    for stage in stats:
        print(f"{stage.name}: {stage.items} items, waited {stage.full_waits} times on a full channel")
