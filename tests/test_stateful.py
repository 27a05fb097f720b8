"""Random call sequences on each class, checked step by step against its model in support.py.

The models are single-threaded, so a pool's admission to the global queue always
succeeds while it is open.  After every step the observable state (closed flags,
sizes, drained answers, every metrics counter) must agree, and a refused or
released object must no longer be referenced by the native side.
"""

import os
import sys
import weakref

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from quorvel import _quorvel_core as core
from support import (COUNTERS, I64_MAX, I64_MIN, METRICS_UPDATES, U64_MAX, ChannelModel,
                     EqualToAll, Index, IntSub, MetricsModel, Pair, PoolModel, WaitGroupModel,
                     agrees, outcome)

# The debug and sanitizer builds are there for reference and memory accounting, not for
# exploration, and run several times slower.
SLOW_BUILD = hasattr(sys, "gettotalrefcount") or "QUORVEL_SANITIZE" in os.environ
# Neither a deadline nor the health check that times the drawing of examples:
# on a loaded machine either fails a sound run.
MACHINE_SETTINGS = settings(max_examples=25 if SLOW_BUILD else 100, stateful_step_count=50,
                            deadline=None, suppress_health_check=[HealthCheck.too_slow],
                            database=None)


class Token:
    """A task, item or waiter element whose release can be observed."""

    __slots__ = ("name", "__weakref__")

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Token({self.name})"


class LyingPair(tuple):
    """A two-element tuple whose Python-level length and items lie."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        return "lie"


ODD_INDEXES = (-1, I64_MIN, U64_MAX, 2**64, True, False, Index(1), Index(-1), Index(2**64),
               IntSub(0), IntSub(-5), 1.0, "0", None)
ODD_DELTAS = (I64_MAX, I64_MIN, 2**63, I64_MIN - 1, 2**64, 2**62, -(2**62), True, False,
              Index(-1), Index(2), IntSub(1), 1.5, None, "1")
FRESH = "fresh token"  # a task kind: a new Token per use
TASK_KINDS = (FRESH, FRESH, FRESH, None, 0, False, "", ())


def index_values(top):
    return st.one_of(st.integers(0, top), st.sampled_from(ODD_INDEXES))


counts = st.one_of(st.integers(1, 12), st.sampled_from([127, 128, 129, 255, 256, 257, 300]))


# --- checking the native side against a model ----------------------------------------

def check(real, model, *args, **kwargs):
    """Calls model and native alike; their results or exceptions must agree."""
    expected = outcome(model, *args, **kwargs)
    actual = outcome(real, *args, **kwargs)
    assert agrees(actual, expected), (
        f"{real.__name__}{args}{kwargs}: {actual!r}, model {expected!r}")
    return actual


def offered(make, call):
    """Runs `call` on a fresh argument from `make`; returns its result and a weak reference
    to the fresh token inside the argument (None if there is none), keeping no other."""
    arg, token = make()
    probe = weakref.ref(token) if token is not None else None
    result = call(arg)
    del arg, token
    return result, probe


def expect_released(probes, what):
    alive = [p() for p in probes if p() is not None]
    assert not alive, f"{what} still referenced: {alive}"


class ReleaseLog:
    """Records the order in which tracked tokens are released."""

    def __init__(self):
        self.order = []
        self.probes = []

    def track(self, objects):
        for obj in objects:
            if type(obj) is Token:
                self.probes.append(weakref.ref(obj, lambda _, name=obj.name: self.released(name)))

    def released(self, name):
        self.order.append(name)


def fresh_token_factory():
    serial = iter(range(1 << 62))
    return lambda: Token(next(serial))


# --- NativeWorkerPool -------------------------------------------------------------------

NOT_METRICS = (None, 5, "AtomicMetrics", core.FastChannel(0))
GLOBAL = object()  # push() without an index


class PoolMachine(RuleBasedStateMachine):
    @initialize(num_threads=st.integers(0, 4), sizes=st.tuples(*[st.integers(0, 5)] * 2),
                by_keyword=st.booleans(), attach=st.booleans())
    def create(self, num_threads, sizes, by_keyword, attach):
        self.pool = (core.NativeWorkerPool(num_threads=num_threads) if by_keyword
                     else core.NativeWorkerPool(num_threads))
        self.metrics = [(core.AtomicMetrics(size), MetricsModel(size)) for size in sizes]
        self.model = PoolModel(num_threads, {id(real): model for real, model in self.metrics})
        self.new_token = fresh_token_factory()
        if attach:
            self.call("set_metrics", self.metrics[0][0])

    def task(self, kind):
        token = self.new_token() if kind is FRESH else None
        return (token if token is not None else kind), token

    def call(self, name, *args, **kwargs):
        return check(getattr(self.pool, name), getattr(self.model, name), *args, **kwargs)

    def push(self, name, kind, index=GLOBAL, by_keyword=False):
        def send(task):
            if index is GLOBAL:
                return self.call(name, task=task) if by_keyword else self.call(name, task)
            if by_keyword:
                return self.call(name, index=index, task=task)
            return self.call(name, index, task)

        result, probe = offered(lambda: self.task(kind), send)
        if result[0] == "raised" and probe is not None:
            expect_released([probe], "a refused task")

    @rule(kind=st.sampled_from(TASK_KINDS), by_keyword=st.booleans())
    def push_global(self, kind, by_keyword):
        self.push("push_global", kind, by_keyword=by_keyword)

    @rule(index=index_values(5), kind=st.sampled_from(TASK_KINDS), by_keyword=st.booleans())
    def push_local(self, index, kind, by_keyword):
        self.push("push_local", kind, index=index, by_keyword=by_keyword)

    @rule(count=counts)
    def push_global_many(self, count):
        for _ in range(count):
            self.push("push_global", FRESH)

    @rule(index=st.integers(0, 4), count=counts)
    def push_local_many(self, index, count):
        for _ in range(count):
            self.push("push_local", FRESH, index=index)

    @rule(index=index_values(5), by_keyword=st.booleans())
    def pop_work(self, index, by_keyword):
        if by_keyword:
            self.call("pop_work", index=index)
        else:
            self.call("pop_work", index)

    @rule(index=st.integers(0, 4), count=counts)
    def pop_many(self, index, count):
        for _ in range(count):
            self.call("pop_work", index)

    @rule()
    def close(self):
        self.call("close")

    @rule(which=st.sampled_from([0, 1, *(-1 - i for i in range(len(NOT_METRICS)))]))
    def set_metrics(self, which):
        self.call("set_metrics", self.metrics[which][0] if which >= 0 else NOT_METRICS[-1 - which])

    @rule(which=st.integers(0, 1), method=st.sampled_from(METRICS_UPDATES), index=index_values(6))
    def update_metrics(self, which, method, index):
        real, model = self.metrics[which]
        check(getattr(real, method), getattr(model, method), index)

    @rule(which=st.integers(0, 1), index=index_values(6),
          depth=st.one_of(st.integers(0, U64_MAX), st.sampled_from(ODD_INDEXES)))
    def store_depth(self, which, index, depth):
        real, model = self.metrics[which]
        check(real.set_injection_queue_depth, model.set_injection_queue_depth, index, depth)

    @invariant()
    def observable_state_agrees(self):
        assert self.pool.is_closed() is self.model.closed
        assert self.pool.is_drained() is self.model.is_drained()
        for real, model in self.metrics:
            for index in range(model.size + 2):
                for counter in COUNTERS:
                    got = getattr(real, f"get_{counter}")(index)
                    assert got == model.read(counter, index), (counter, index, got)

    def teardown(self):
        if not hasattr(self, "pool"):
            return
        log = ReleaseLog()
        model = self.model
        # Teardown releases the global queue, then the remote queues, then the local ones.
        groups = [[model.global_queue], model.remote, model.local]
        rank, queues = {}, []
        for group_rank, group in enumerate(groups):
            for queue in group:
                names = [task.name for task in queue if type(task) is Token]
                queues.append(names)
                rank.update(dict.fromkeys(names, group_rank))
                log.track(queue)
                queue.clear()
        del model, self.model, self.pool
        expect_released(log.probes, "a task of a destroyed pool")
        for names in queues:
            assert [name for name in log.order if name in set(names)] == names, "front to back"
        ranks = [rank[name] for name in log.order]
        assert ranks == sorted(ranks), "global, then remote, then local queues"


# --- FastChannel ------------------------------------------------------------------------

class ChannelMachine(RuleBasedStateMachine):
    @initialize(maxsize=st.sampled_from([0, 1, 2, 3, 5, U64_MAX, True, Index(2), IntSub(3)]),
                by_keyword=st.booleans())
    def create(self, maxsize, by_keyword):
        self.channel = (core.FastChannel(maxsize=maxsize) if by_keyword
                        else core.FastChannel(maxsize))
        self.model = ChannelModel(maxsize)
        self.new_token = fresh_token_factory()

    def call(self, name, *args, **kwargs):
        return check(getattr(self.channel, name), getattr(self.model, name), *args, **kwargs)

    def send(self, kind, by_keyword=False):
        def make():
            token = self.new_token() if kind is FRESH else None
            return (token if token is not None else kind), token

        def offer(item):
            return self.call("try_send", item=item) if by_keyword else self.call("try_send", item)

        result, probe = offered(make, offer)
        if (result[0] == "raised" or result[1] is False) and probe is not None:
            expect_released([probe], "a refused item")

    @rule(kind=st.sampled_from(TASK_KINDS), by_keyword=st.booleans())
    def try_send(self, kind, by_keyword):
        self.send(kind, by_keyword)

    @rule(count=st.integers(1, 8))
    def send_many(self, count):
        for _ in range(count):
            self.send(FRESH)

    @rule(count=st.integers(1, 4))
    def try_recv(self, count):
        for _ in range(count):
            self.call("try_recv")

    @rule()
    def close(self):
        self.call("close")

    @invariant()
    def observable_state_agrees(self):
        assert self.channel.qsize() == self.model.qsize()
        assert self.channel.is_closed() is self.model.closed

    def teardown(self):
        if not hasattr(self, "channel"):
            return
        log = ReleaseLog()
        queued = [item.name for item in self.model.items if type(item) is Token]
        log.track(self.model.items)
        self.model.items.clear()
        del self.channel
        expect_released(log.probes, "an item of a destroyed channel")
        assert log.order == queued, "queued items are released front to back"


# --- RawAsyncWaitGroup ------------------------------------------------------------------

WAITER_SHAPES = ("tuple", "tuple", "tuple", "named", "lying", "triple", "single", "empty", "list",
                 "none")


def shape_waiter(shape, token, fut):
    return {
        "tuple": lambda: (token, fut),
        "named": lambda: Pair(token, fut),
        "lying": lambda: LyingPair((token, fut)),
        "triple": lambda: (token, fut, token),
        "single": lambda: (token,),
        "empty": lambda: (),
        "list": lambda: [token, fut],
        "none": lambda: None,
    }[shape]()


class WaitGroupMachine(RuleBasedStateMachine):
    @initialize()
    def create(self):
        self.group = core.RawAsyncWaitGroup()
        self.model = WaitGroupModel()
        self.futures = [EqualToAll(i) for i in range(3)]
        self.new_token = fresh_token_factory()

    def call(self, name, *args, **kwargs):
        return check(getattr(self.group, name), getattr(self.model, name), *args, **kwargs)

    @rule(delta=st.one_of(st.integers(-3, 3), st.sampled_from(ODD_DELTAS)),
          by_keyword=st.booleans())
    def add(self, delta, by_keyword):
        if by_keyword:
            self.call("add", delta=delta)
        else:
            self.call("add", delta)

    @rule()
    def done(self):
        self.call("done")

    @rule(shape=st.sampled_from(WAITER_SHAPES), fut=st.integers(0, 2),
          element0=st.sampled_from(["fresh", "fresh", 0, 1, 2, None]), by_keyword=st.booleans())
    def register_waiter(self, shape, fut, element0, by_keyword):
        future = self.futures[fut]

        def make():
            token = self.new_token() if element0 == "fresh" else None
            first = token if token is not None else (
                None if element0 is None else self.futures[element0])
            return shape_waiter(shape, first, future), token

        def register(waiter):
            if by_keyword:
                return self.call("register_waiter", waiter=waiter)
            return self.call("register_waiter", waiter)

        result, probe = offered(make, register)
        if result != ("returned", False) and probe is not None:
            expect_released([probe], "a refused waiter")

    @rule(fut=st.integers(0, 3), by_keyword=st.booleans())
    def unregister_waiter(self, fut, by_keyword):
        future = self.futures[fut] if fut < 3 else EqualToAll("never registered")
        probes = [weakref.ref(token) for token, f in self.model.waiters
                  if f is future and type(token) is Token]
        if by_keyword:
            self.call("unregister_waiter", fut=future)
        else:
            self.call("unregister_waiter", future)
        expect_released(probes, "a withdrawn waiter")

    @precondition(lambda self: self.model.counter > 0)
    @rule()
    def count_down(self):
        self.call("add", -self.model.counter if self.model.counter <= 2**63 else I64_MIN)

    def teardown(self):
        if not hasattr(self, "group"):
            return
        log = ReleaseLog()
        stored = [token.name for token, _ in self.model.waiters if type(token) is Token]
        log.track(token for token, _ in self.model.waiters)
        self.model.waiters.clear()
        del self.group
        expect_released(log.probes, "a waiter of a destroyed wait group")
        assert log.order == stored, "stored waiters are released in registration order"


TestPoolAgreesWithModel = PoolMachine.TestCase
TestPoolAgreesWithModel.settings = MACHINE_SETTINGS
TestChannelAgreesWithModel = ChannelMachine.TestCase
TestChannelAgreesWithModel.settings = MACHINE_SETTINGS
TestWaitGroupAgreesWithModel = WaitGroupMachine.TestCase
TestWaitGroupAgreesWithModel.settings = settings(MACHINE_SETTINGS,
                                                max_examples=MACHINE_SETTINGS.max_examples * 3)
