"""Finalisers that call back into the module while it lets go of what it held.

A refused task or item is released by the module, but the caller's own reference keeps
it alive until the call has returned, so its finaliser runs right after the refusal.
Withdrawn waiters and everything released in teardown are held by the module alone:
their finalisers run inside the call or the teardown itself.  An argument's __index__
is another way for Python code to run inside a call.
"""

import faulthandler
import os
import sys
import threading

import pytest

from quorvel import _quorvel_core as core
from support import (CHANNEL_CLOSED, HANG_SECONDS, NEGATIVE_ADD, POOL_CLOSED, POOL_DRAINED,
                     WORKER_OUT_OF_RANGE, agrees, outcome, same)

Closed = core.ThreadPoolClosedError


@pytest.fixture
def run_bounded(capfd):
    """Runs a body on a thread of its own so that a deadlock fails instead of hanging.

    A thread stuck on one of the module's locks never lets go of the interpreter lock,
    so join() could not come back either: a watchdog then writes every thread's stack
    to the real standard error and ends the process."""
    with capfd.disabled():
        stderr = os.dup(2)

    def run(body):
        errors = []

        def target():
            try:
                body()
            except BaseException as exc:  # re-raised on the test's thread
                errors.append(exc)

        thread = threading.Thread(target=target, daemon=True)
        faulthandler.dump_traceback_later(HANG_SECONDS * 2, exit=True, file=stderr)
        try:
            thread.start()
            thread.join(HANG_SECONDS)
        finally:
            faulthandler.cancel_dump_traceback_later()
        assert not thread.is_alive(), "deadlock: the body did not finish"
        if errors:
            raise errors[0]

    yield run
    os.close(stderr)


class Hook:
    """Logs the name and the outcome of `action` each time the module makes it run."""

    def __init__(self, log, name, action):
        self.log = log
        self.name = name
        self.action = action

    def run(self):
        self.log.append((self.name, outcome(self.action)))

    def __repr__(self):
        return f"{type(self).__name__}({self.name!r})"


class OnRelease(Hook):
    def __del__(self):
        self.run()


def returned(value):
    return ("returned", value)


def raised(cls, message):
    return ("raised", cls, (message,), None)


# --- the worker pool --------------------------------------------------------------------

def closed_pool(num_threads):
    pool = core.NativeWorkerPool(num_threads)
    pool.close()
    return pool


DRAINED = raised(Closed, POOL_DRAINED)


@pytest.mark.parametrize(
    ("make_pool", "refused_push", "refusal", "push_again", "again", "pop_after"),
    [
        pytest.param(lambda: closed_pool(2), lambda pool, task: pool.push_global(task),
                     raised(Closed, POOL_CLOSED), lambda pool: pool.push_global("again"),
                     raised(Closed, POOL_CLOSED), DRAINED, id="closed-global"),
        pytest.param(lambda: closed_pool(2), lambda pool, task: pool.push_local(0, task),
                     raised(Closed, POOL_CLOSED), lambda pool: pool.push_local(0, "again"),
                     raised(Closed, POOL_CLOSED), DRAINED, id="closed-local"),
        pytest.param(lambda: core.NativeWorkerPool(2), lambda pool, task: pool.push_local(2, task),
                     raised(RuntimeError, WORKER_OUT_OF_RANGE),
                     lambda pool: pool.push_local(0, "again"), returned(None), returned("again"),
                     id="index-out-of-range"),
        # Worker 0 does not exist: its pop_work parks and leaves the global queue alone.
        pytest.param(lambda: core.NativeWorkerPool(0), lambda pool, task: pool.push_local(0, task),
                     raised(Closed, POOL_CLOSED), lambda pool: pool.push_global("again"),
                     returned(None), returned(None), id="no-workers"),
    ],
)
def test_refused_task_finaliser_pushes_into_the_same_pool(run_bounded, make_pool, refused_push,
                                                          refusal, push_again, again, pop_after):
    def body():
        log = []
        pool = make_pool()
        result = outcome(refused_push, pool, OnRelease(log, "task", lambda: push_again(pool)))
        assert result == refusal
        assert log == [("task", again)], "the refused task was kept, or its finaliser failed"
        assert pool.is_drained() is (again != returned(None))
        assert outcome(pool.pop_work, 0) == pop_after

    run_bounded(body)


@pytest.mark.parametrize("close_first", [False, True], ids=["open", "closed"])
def test_tasks_released_in_pool_teardown_feed_another_pool(run_bounded, close_first):
    def body():
        log = []
        other = core.NativeWorkerPool(1)
        outlet = core.FastChannel(0)
        metrics = core.AtomicMetrics(2)
        pool = core.NativeWorkerPool(2)
        pool.set_metrics(metrics)

        def task(name):
            return OnRelease(log, name, lambda: (other.push_global(name), outlet.try_send(name)))

        for name in ("handed", "l2", "l3", "g1"):
            pool.push_global(task(name))
        handed = pool.pop_work(0)  # takes 4 // 2 + 1 tasks into local queue 0
        pool.push_global(task("g2"))
        pool.push_local(1, task("r1"))
        pool.push_local(1, task("r2"))
        if close_first:
            pool.close()
        metrics_refs = sys.getrefcount(metrics)
        del pool

        order = ["g1", "g2", "r1", "r2", "l2", "l3"]
        assert log == [(name, returned((None, True))) for name in order]
        assert [other.pop_work(0) for _ in order] == order
        assert [outlet.try_recv() for _ in order] == [(True, name) for name in order]
        assert sys.getrefcount(metrics) == metrics_refs - 1
        assert metrics.get_global_pull(0) == 3
        assert handed.name == "handed"

    run_bounded(body)


def test_teardown_nested_in_a_teardown_finaliser(run_bounded):
    def body():
        log = []
        outlet = core.FastChannel(0)
        inner = core.FastChannel(0)
        for name in ("b1", "b2"):
            inner.try_send(OnRelease(log, name, lambda name=name: outlet.try_send(name)))
        holder = [inner]
        del inner
        pool = core.NativeWorkerPool(1)
        pool.push_global(OnRelease(log, "a", holder.clear))  # drops the last reference to `inner`
        del pool
        assert log == [("b1", returned(True)), ("b2", returned(True)), ("a", returned(None))]
        assert [outlet.try_recv() for _ in range(3)] == [(True, "b1"), (True, "b2"), (False, None)]

    run_bounded(body)


# --- the channel ------------------------------------------------------------------------

def full_channel():
    channel = core.FastChannel(1)
    channel.try_send("first")
    return channel


def closed_channel():
    channel = core.FastChannel(0)
    channel.try_send("first")
    channel.close()
    return channel


@pytest.mark.parametrize(
    ("make_channel", "refusal", "action", "again", "afterwards"),
    [
        pytest.param(full_channel, returned(False),
                     lambda ch: (ch.try_recv(), ch.try_send("again")),
                     returned(((True, "first"), True)),
                     [returned((True, "again")), returned((False, None))], id="full"),
        pytest.param(closed_channel, raised(RuntimeError, CHANNEL_CLOSED),
                     lambda ch: ch.try_send("again"), raised(RuntimeError, CHANNEL_CLOSED),
                     [returned((True, "first")), raised(RuntimeError, CHANNEL_CLOSED)],
                     id="closed"),
    ],
)
def test_refused_item_finaliser_sends_into_the_same_channel(run_bounded, make_channel, refusal,
                                                            action, again, afterwards):
    def body():
        log = []
        channel = make_channel()
        result = outcome(channel.try_send, OnRelease(log, "item", lambda: action(channel)))
        assert result == refusal
        assert log == [("item", again)], "the refused item was kept, or its finaliser failed"
        assert channel.qsize() == 1
        assert [outcome(channel.try_recv) for _ in afterwards] == afterwards

    run_bounded(body)


@pytest.mark.parametrize("close_first", [False, True], ids=["open", "closed"])
def test_items_released_in_channel_teardown_send_into_another_channel(run_bounded, close_first):
    def body():
        log = []
        outlet = core.FastChannel(2)
        channel = core.FastChannel(0)
        for name in ("i1", "i2", "i3"):
            # The outlet is full by i3: its payload is refused and released at once.
            channel.try_send(OnRelease(log, name, lambda name=name: outlet.try_send(
                OnRelease(log, f"payload {name}", outlet.qsize))))
        if close_first:
            channel.close()
        del channel
        assert log == [("i1", returned(True)), ("i2", returned(True)),
                       ("payload i3", returned(2)), ("i3", returned(False))]
        received = [outlet.try_recv()[1].name for _ in range(2)]
        assert received == ["payload i1", "payload i2"]

    run_bounded(body)


# --- the wait group ---------------------------------------------------------------------

class Future:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Future({self.name!r})"


KEPT, WITHDRAWN, LATE = Future("kept"), Future("withdrawn"), Future("late")
KEPT_PAIR, LATE_PAIR = ("kept", KEPT), ("late", LATE)


@pytest.mark.parametrize(
    ("action", "action_result", "finish", "finish_result"),
    [
        pytest.param(lambda wg: wg.add(1), None, lambda wg: wg.add(-3), [KEPT_PAIR], id="add"),
        pytest.param(lambda wg: wg.done(), None, lambda wg: wg.done(), [KEPT_PAIR], id="done"),
        pytest.param(lambda wg: wg.add(-2), [KEPT_PAIR],
                     lambda wg: wg.register_waiter(LATE_PAIR), True, id="add-to-zero"),
        pytest.param(lambda wg: wg.register_waiter(LATE_PAIR), False, lambda wg: wg.add(-2),
                     [KEPT_PAIR, LATE_PAIR], id="register"),
        pytest.param(lambda wg: wg.unregister_waiter(WITHDRAWN), False, lambda wg: wg.add(-2),
                     [KEPT_PAIR], id="unregister-again"),
        pytest.param(lambda wg: wg.unregister_waiter(KEPT), True, lambda wg: wg.add(-2), [],
                     id="unregister-other"),
    ],
)
def test_withdrawn_waiter_finaliser_calls_the_same_wait_group(run_bounded, action, action_result,
                                                             finish, finish_result):
    def body():
        log = []
        wg = core.RawAsyncWaitGroup()
        wg.add(2)
        assert wg.register_waiter(KEPT_PAIR) is False
        assert wg.register_waiter((OnRelease(log, "token", lambda: action(wg)), WITHDRAWN)) is False
        assert wg.unregister_waiter(WITHDRAWN) is True
        # The wait group held the token alone, so it was finalised inside that call.
        assert len(log) == 1 and log[0][0] == "token"
        assert agrees(log[0][1], returned(action_result)), log
        assert same(finish(wg), finish_result)

    run_bounded(body)


def test_handed_over_waiters_call_the_wait_group_when_dropped(run_bounded):
    def body():
        log = []
        wg = core.RawAsyncWaitGroup()
        wg.add(1)
        first = OnRelease(log, "first", lambda: wg.register_waiter(LATE_PAIR))
        second = OnRelease(log, "second", lambda: (wg.add(1), wg.register_waiter(LATE_PAIR)))
        wg.register_waiter((first, KEPT))
        wg.register_waiter((second, WITHDRAWN))
        del first, second
        handed = wg.done()
        assert [(type(t), t[0].name, t[1]) for t in handed] == [(tuple, "first", KEPT),
                                                                (tuple, "second", WITHDRAWN)]
        while handed:
            del handed[0]  # in order: a list's own teardown goes back to front
        assert log == [("first", returned(True)), ("second", returned((None, False)))]
        assert same(wg.done(), [LATE_PAIR])

    run_bounded(body)


def test_waiters_released_in_teardown_call_another_wait_group(run_bounded):
    def body():
        log = []
        other = core.RawAsyncWaitGroup()
        wg = core.RawAsyncWaitGroup()
        wg.add(1)
        for name in ("a", "b"):
            wg.register_waiter((OnRelease(log, f"{name}0", lambda: other.add(1)),
                                OnRelease(log, f"{name}1", lambda: other.add(2))))
        del wg
        assert log == [("a0", returned(None)), ("a1", returned(None)),
                       ("b0", returned(None)), ("b1", returned(None))]
        assert other.add(-6) == []

    run_bounded(body)


# --- conversions that call back -----------------------------------------------------------

class CallingBack(Hook):
    """An index whose conversion first runs the hook."""

    def __init__(self, log, action, value):
        super().__init__(log, "index", action)
        self.value = value

    def __index__(self):
        self.run()
        return self.value


def pool_holding(*tasks):
    pool = core.NativeWorkerPool(2)
    for task in tasks:
        pool.push_global(task)
    return pool


def group_waiting_for(pair):
    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    wg.register_waiter(pair)
    return wg


@pytest.mark.parametrize(
    ("make", "call", "result", "inner", "after", "state"),
    [
        pytest.param(lambda: core.NativeWorkerPool(2),
                     lambda pool, log: pool.push_local(CallingBack(log, pool.close, 0), "task"),
                     raised(Closed, POOL_CLOSED), [returned(None)],
                     lambda pool: (pool.is_closed(), pool.is_drained()), (True, True),
                     id="pool-closed-while-converting-the-index"),
        pytest.param(lambda: pool_holding("a", "b"),
                     lambda pool, log: pool.pop_work(CallingBack(log, lambda: pool.pop_work(0), 0)),
                     returned("b"), [returned("a")], lambda pool: pool.is_drained(), True,
                     id="pop-while-converting-the-index-of-a-pop"),
        pytest.param(lambda: group_waiting_for(KEPT_PAIR),
                     lambda wg, log: wg.add(CallingBack(log, lambda: wg.add(-1), -1)),
                     raised(RuntimeError, NEGATIVE_ADD),
                     [returned([KEPT_PAIR])], lambda wg: wg.register_waiter(LATE_PAIR), True,
                     id="hand-over-while-converting-the-delta"),
        pytest.param(lambda: core.AtomicMetrics(1),
                     lambda m, log: m.set_injection_queue_depth(
                         CallingBack(log, lambda: m.set_injection_queue_depth(0, 5), 0),
                         CallingBack(log, lambda: m.inc_park(0), 7)),
                     returned(None), [returned(None), returned(None)],
                     lambda m: (m.get_injection_queue_depth(0), m.get_park(0)), (7, 1),
                     id="counters-written-while-converting"),
    ],
)
def test_conversion_that_calls_the_same_instance(run_bounded, make, call, result, inner, after,
                                                 state):
    def body():
        log = []
        obj = make()
        assert agrees(outcome(call, obj, log), result)
        assert len(log) == len(inner) and all(map(agrees, (got for _, got in log), inner)), log
        assert after(obj) == state

    run_bounded(body)
