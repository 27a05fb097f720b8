"""Typical use of every class, checked by `mypy --strict` and also run.

Keyword arguments are used on purpose: every parameter takes them.
"""

import asyncio
from typing import Literal, assert_type

from quorvel import _quorvel_core as core


def drain(pool: core.NativeWorkerPool, index: int) -> list[object]:
    tasks: list[object] = []
    while True:
        try:
            task = pool.pop_work(index=index)
        except core.ThreadPoolClosedError:
            return tasks
        assert_type(task, object | None)
        if task is not None:
            tasks.append(task)


def pool_and_metrics() -> None:
    metrics = core.AtomicMetrics(num_threads=2)
    pool = core.NativeWorkerPool(num_threads=2)
    pool.set_metrics(metrics=metrics)
    pool.push_global(task="g")
    pool.push_local(index=1, task="r")
    assert_type(pool.is_drained(), bool)
    pool.close()
    assert_type(pool.is_closed(), bool)
    assert drain(pool, 0) + drain(pool, 1) == ["g", "r"]
    metrics.inc_active(index=0)
    metrics.dec_active(index=0)
    metrics.set_injection_queue_depth(index=1, depth=5)
    counts: list[int] = [
        metrics.get_completed(0),
        metrics.get_active(0),
        metrics.get_global_pull(0),
        metrics.get_park(0),
        metrics.get_remote_schedule(1),
        metrics.get_injection_queue_depth(1),
    ]
    assert counts == [1, 0, 1, 0, 1, 5]
    error: Exception = core.ThreadPoolClosedError("Pool is closed")
    assert str(error) == "Pool is closed"


def received(ch: core.FastChannel) -> list[object]:
    """Everything queued, told apart from "empty" by the flag alone."""
    items: list[object] = []
    while True:
        got = ch.try_recv()
        if not got[0]:
            assert_type(got, tuple[Literal[False], None])
            return items
        assert_type(got, tuple[Literal[True], object])
        items.append(got[1])


def channel() -> None:
    ch = core.FastChannel(maxsize=3)
    assert_type(ch.try_send(item=None), bool)
    assert ch.try_send(item="a") and ch.try_send(item=0)
    match ch.try_recv():
        case (True, item):
            assert_type(item, object)
        case (False, nothing):
            assert_type(nothing, None)
            raise AssertionError("the first item was sent")
    assert item is None
    assert received(ch) == ["a", 0]
    size: int = ch.qsize()
    ch.close()
    assert ch.is_closed() and size == 0


def wait_group() -> None:
    loop = asyncio.new_event_loop()
    try:
        wg = core.RawAsyncWaitGroup()
        assert wg.add(delta=1) is None
        future = loop.create_future()
        assert_type(wg.register_waiter(waiter=(loop, future)), bool)
        handed = wg.done()
        assert_type(handed, list[tuple[object, object]] | None)
        assert handed == [(loop, future)]
        assert wg.unregister_waiter(fut=future) is False
    finally:
        loop.close()


if __name__ == "__main__":
    pool_and_metrics()
    channel()
    wait_group()
