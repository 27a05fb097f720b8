"""Reference and memory-block accounting under a debug interpreter.

Each public operation, error paths included, runs in rounds after a warm-up;
a leak of even one reference or block per call shows as growth in every
round.  Runs only where sys.gettotalrefcount exists (python3.14d).
"""

import array
import gc
import sys
import threading

import pytest

from quorvel import _quorvel_core as core
from support import CLASS, CLASS_TABLE, INDEX, Index, IndexRaising, Pair

pytestmark = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter"
)

WARMUP_ROUNDS = 3
ROUNDS = 4
CALLS = 50


def swallow(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except BaseException:
        pass


# --- operations: each builds what it needs, so nothing survives a call ---
# Stored arguments are fresh objects: a leaked reference to an immortal
# constant (a small int, an interned string) would not show in the totals.


# The metrics methods that take an index alone: the counters' updates and readings.
INDEXED = [method.name for method in CLASS["AtomicMetrics"].methods if method.params == INDEX]
READINGS = [name for name in INDEXED if name.startswith("get_")]
UPDATES = [name for name in INDEXED if name not in READINGS]


def metrics_ops():
    m = core.AtomicMetrics(4)
    for name in UPDATES:
        getattr(m, name)(1)
        getattr(m, name)(index=9)
    for name in READINGS:
        getattr(m, name)(Index(2**40))
        getattr(m, name)(2**63)
    m.set_injection_queue_depth(0, 2**64 - 1)
    m.set_injection_queue_depth(index=1, depth=3)
    swallow(m.inc_park, -1)
    swallow(m.inc_park, 2**64)
    swallow(m.inc_park, 1.5)
    swallow(m.inc_park, IndexRaising())
    swallow(m.get_park, 1, index=1)
    swallow(m.get_park, nope=1)
    swallow(m.get_park)
    swallow(m.set_injection_queue_depth, "a", "b")
    swallow(m.set_injection_queue_depth, 0, -1)
    swallow(core.AtomicMetrics, 2**57)
    swallow(core.AtomicMetrics, 2**56)  # its storage cannot be had: MemoryError
    swallow(core.AtomicMetrics, -1)
    swallow(core.AtomicMetrics, 1, 2)


def pool_ops():
    pool = core.NativeWorkerPool(2)
    m1, m2 = core.AtomicMetrics(2), core.AtomicMetrics(1)
    pool.set_metrics(m1)
    pool.set_metrics(metrics=m2)
    swallow(pool.set_metrics, None)
    swallow(pool.set_metrics, 5)
    for i in range(300):
        pool.push_local(i % 2, [i])
    for i in range(20):
        pool.push_global(object())
    swallow(pool.push_global, None)
    swallow(pool.push_local, 2, [])
    swallow(pool.push_local, -1, [])
    swallow(pool.push_local, 0, None)
    swallow(pool.push_local, index=0)
    for _ in range(30):
        pool.pop_work(0)
        pool.pop_work(5)
    pool.is_drained()
    pool.is_closed()
    pool.close()
    swallow(pool.push_global, [])
    swallow(pool.push_local, 0, [])
    for _ in range(400):
        try:
            pool.pop_work(1)
        except core.ThreadPoolClosedError:
            break
    swallow(pool.pop_work, 1)
    pool.close()
    # Dropped with tasks still in worker 0's queues and the global queue.
    empty = core.NativeWorkerPool(0)
    swallow(empty.push_local, 0, [])
    empty.push_global([])
    swallow(core.NativeWorkerPool, 2**64)
    swallow(core.NativeWorkerPool, 2**48)  # its storage cannot be had: MemoryError
    swallow(core.NativeWorkerPool)


def channel_ops():
    ch = core.FastChannel(2)
    ch.try_send([1])
    ch.try_send(None)
    ch.try_send(item=[])
    ch.try_recv()
    ch.qsize()
    ch.try_send({"x": 1})
    ch.close()
    ch.is_closed()
    swallow(ch.try_send, [])
    ch.try_recv()
    ch.try_recv()
    swallow(ch.try_recv)
    swallow(ch.close, 1)
    swallow(ch.try_send)
    swallow(ch.try_send, 1, item=2)
    unbounded = core.FastChannel(maxsize=0)
    for i in range(40):
        unbounded.try_send([i])
    for _ in range(10):
        unbounded.try_recv()
    # Dropped with 30 items queued.
    swallow(core.FastChannel, -1)
    swallow(core.FastChannel, 1.5)
    swallow(core.FastChannel, maxsize=IndexRaising())
    swallow(core.FastChannel, size=1)


def wait_group_ops():
    wg = core.RawAsyncWaitGroup()
    swallow(wg.done)
    swallow(wg.add, -1)
    wg.register_waiter((object(), object()))
    wg.unregister_waiter(object())
    wg.add(3)
    fut = object()
    wg.register_waiter(([1], fut))
    wg.register_waiter(Pair([2], fut))
    wg.register_waiter(waiter=([3], object()))
    wg.unregister_waiter(fut)
    swallow(wg.register_waiter, [1, 2])
    swallow(wg.register_waiter, (1, 2, 3))
    swallow(wg.register_waiter, None)
    wg.done()
    wg.add(-2)
    wg.add(2**63 - 1)
    wg.add(2**63 - 1)
    wg.add(1)
    swallow(wg.add, 1)
    swallow(wg.add, 2**63)
    swallow(wg.add, 1.5)
    wg.add(-(2**63))
    wg.register_waiter(([], []))
    swallow(core.RawAsyncWaitGroup, 1)
    swallow(core.RawAsyncWaitGroup, x=1)
    swallow(wg.add, delta=1, extra=2)


def empty_polls_on_a_thread_that_ends():
    # A thread's own empty answer, where it has one, goes with the thread.
    ch = core.FastChannel(0)
    thread = threading.Thread(target=lambda: [ch.try_recv() for _ in range(3)])
    thread.start()
    thread.join()


def every_method(cls):
    """Each method of a class of the class table, on an instance of its own, with
    arguments that it accepts; a method is checked here once it is in the table."""
    calls = [eval(f"lambda: {cls.valid_call}.{method.valid_call}", {"core": core})
             for method in cls.methods]

    def op():
        for call in calls:
            swallow(call)

    op.__name__ = f"every_{cls.name}_method"
    return op


def module_reimport():
    sys.modules.pop("quorvel._quorvel_core", None)
    import quorvel._quorvel_core  # noqa: F401


# Each class of the table has its sequence above (a class left out stops the
# collection here), and each of its methods is called on its own as well.
SEQUENCES = {"AtomicMetrics": metrics_ops, "NativeWorkerPool": pool_ops,
             "FastChannel": channel_ops, "RawAsyncWaitGroup": wait_group_ops}

# (operation, growth allowed per round).  Re-importing makes the import
# system itself keep a little (its module locks, well under one reference per
# import); a leak in the module's execution would cost at least one per call.
OPERATIONS = [
    *((SEQUENCES[cls.name], 0) for cls in CLASS_TABLE),
    *((every_method(cls), 0) for cls in CLASS_TABLE),
    (empty_polls_on_a_thread_that_ends, 0),
    (module_reimport, CALLS - 1),
]


def round_deltas(op):
    """Growth of each round over the previous, measured at the same point.

    The readings go into a preallocated C array: storing them as Python
    objects would itself add references between readings.
    """
    for _ in range(WARMUP_ROUNDS * CALLS):
        op()
    readings = array.array("q", bytes(8 * 2 * (ROUNDS + 1)))
    for r in range(ROUNDS + 1):
        if r:
            for _ in range(CALLS):
                op()
        gc.collect()
        readings[2 * r] = sys.gettotalrefcount()
        readings[2 * r + 1] = sys.getallocatedblocks()
    return [
        (readings[2 * r] - readings[2 * r - 2], readings[2 * r + 1] - readings[2 * r - 1])
        for r in range(1, ROUNDS + 1)
    ]


@pytest.mark.parametrize("op, allowed", OPERATIONS, ids=[op.__name__ for op, _ in OPERATIONS])
def test_operation_leaks_no_reference_and_no_block(op, allowed):
    deltas = round_deltas(op)
    ref_deltas = [r for r, _ in deltas]
    block_deltas = [b for _, b in deltas]
    assert not all(d > allowed for d in ref_deltas), f"references grow every round: {ref_deltas}"
    assert not all(d > allowed for d in block_deltas), f"blocks grow every round: {block_deltas}"
