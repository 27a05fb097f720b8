"""Helpers that several test modules share: limits, argument stand-ins, models of the
integer and object conversions, comparison of outcomes, running and waiting for
threads, the module's error texts, and the table of its four classes with models of
them."""

import importlib.metadata
import operator
import os
import sysconfig
import threading
import time
from collections import deque, namedtuple
from contextlib import suppress
from pathlib import Path

import pytest

from quorvel import _quorvel_core as core

U64_MAX = 2**64 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1
# Tables of more than this many 64-byte cells have no representable byte size.
MAX_THREADS = 2**57 - 1

# The interpreter's own texts for the two integer conversions.
NEGATIVE_TO_UNSIGNED = "can't convert negative int to unsigned"
TOO_BIG_FOR_UNSIGNED = "int too big to convert"
TOO_BIG_FOR_LONG = "Python int too large to convert to C long"

COUNTERS = ("active", "completed", "global_pull", "park", "injection_queue_depth",
            "remote_schedule")
METRICS_UPDATES = ("inc_active", "dec_active", "inc_global_pull", "inc_park", "inc_remote_schedule")

# AddressSanitizer aborts the process on an allocation it cannot satisfy
# instead of letting it fail, so tests that ask for one cannot run under it.
needs_failing_allocations = pytest.mark.skipif(
    "address" in os.environ.get("QUORVEL_SANITIZE", ""),
    reason="AddressSanitizer aborts on an allocation it cannot satisfy",
)

# AddressSanitizer reserves terabytes of address space for its shadow memory
# at start, so no limit on address space leaves it room to run.
needs_address_space_limit = pytest.mark.skipif(
    "address" in os.environ.get("QUORVEL_SANITIZE", ""),
    reason="AddressSanitizer's shadow memory does not fit under an address-space limit",
)

# Running the C heap out takes every object through malloc, which a
# free-threaded interpreter refuses (it allocates objects with its own mimalloc
# heaps, whatever PYTHONMALLOC says).
needs_objects_from_malloc = pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="a free-threaded interpreter does not take PYTHONMALLOC=malloc",
)

# AddressSanitizer keeps freed memory in quarantine and pads every allocation,
# so resident size says nothing of what the module holds.
needs_meaningful_resident_size = pytest.mark.skipif(
    "address" in os.environ.get("QUORVEL_SANITIZE", ""),
    reason="AddressSanitizer's quarantine and redzones make resident size meaningless",
)

# greenlet swaps stack contents without telling AddressSanitizer, whose record
# of the stack (redzones, frames moved to its own heap) then belongs to the
# other greenlet: it reports our frames' own locals as overflows.
needs_unsanitised_stack_switches = pytest.mark.skipif(
    "address" in os.environ.get("QUORVEL_SANITIZE", ""),
    reason="greenlet switches stacks unbeknown to AddressSanitizer",
)


class Index:
    """An object that is an integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class IndexRaising:
    """An object whose index conversion fails."""

    def __index__(self):
        raise LookupError("no index")


class IntSub(int):
    """An int subclass converts by its value; its __index__ must not be consulted."""

    def __index__(self):
        raise AssertionError("__index__ of an int subclass was called")


class EqualToAll:
    """A future stand-in equal to everything, counting how often it is asked: only
    identity may match a waiter's future."""

    def __init__(self, name=""):
        self.name = name
        self.asked = 0

    def __eq__(self, other):
        self.asked += 1
        return True

    __hash__ = object.__hash__

    def __repr__(self):
        return f"EqualToAll({self.name!r})"


# A waiter that is a tuple subclass with fields.
Pair = namedtuple("Pair", "token future")


class Finalised:
    """Records the finalisation of the objects it makes, in order."""

    def __init__(self):
        self.order = []
        self._lock = threading.Lock()

    def make(self, name):
        log = self

        class Item:
            def __repr__(self):
                return f"Item({name!r})"

            def __del__(self):
                with log._lock:
                    log.order.append(name)

        return Item()


# The bound on a wait that only a hang reaches: far beyond what a loaded machine,
# a sanitizer or the debug interpreter needs.  No test asserts that anything
# finishes sooner; what the tests bound is counted, not timed.
HANG_SECONDS = 120


def wait_until(condition, what):
    """Returns once `condition()` is true; fails, saying `what` never happened, after
    HANG_SECONDS."""
    deadline = time.monotonic() + HANG_SECONDS
    while not condition():
        assert time.monotonic() < deadline, f"{what}: not after {HANG_SECONDS} s"
        time.sleep(0.001)


def run_threads(target, count, *args):
    """Runs `target(i, *args)` on `count` threads, re-raising the first failure."""
    errors = []
    barrier = threading.Barrier(count)

    def body(i):
        try:
            barrier.wait()
            target(i, *args)
        except BaseException as exc:  # reported below, on the main thread
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def outcome(fn, *args, **kwargs):
    """One call's result as data: ("returned", value) or ("raised", class, args, notes)."""
    try:
        return ("returned", fn(*args, **kwargs))
    except BaseException as exc:  # the internal-fault class derives from BaseException
        return ("raised", type(exc), exc.args, getattr(exc, "__notes__", None))


# --- conversions, as the interpreter and the binding frame perform them -----------------

def _converted(param, convert):
    try:
        return convert()
    except BaseException as exc:
        with suppress(BaseException):
            exc.add_note(f"while processing '{param}'")
        raise


def to_u64(value, param):
    def convert():
        number = operator.index(value)
        if number < 0:
            raise OverflowError(NEGATIVE_TO_UNSIGNED)
        if number > U64_MAX:
            raise OverflowError(TOO_BIG_FOR_UNSIGNED)
        return number

    return _converted(param, convert)


def to_i64(value, param):
    def convert():
        number = operator.index(value)
        if not I64_MIN <= number <= I64_MAX:
            raise OverflowError(TOO_BIG_FOR_LONG)
        return number

    return _converted(param, convert)


def to_instance(value, cls, param):
    def convert():
        if not issubclass(type(value), cls):
            expected = cls.__qualname__
            if value is None:
                raise TypeError(f"'None' is not an instance of '{expected}'")
            actual = type(value).__qualname__
            raise TypeError(f"'{actual}' object is not an instance of '{expected}'")
        return value

    return _converted(param, convert)


def to_pair(value, param):
    to_instance(value, tuple, param)

    def convert():
        length = tuple.__len__(value)
        if length != 2:
            raise ValueError(f"expected tuple of length 2, but got tuple of length {length}")
        return tuple.__getitem__(value, 0), tuple.__getitem__(value, 1)

    return _converted(param, convert)


# --- comparison ------------------------------------------------------------------------

def same(actual, expected):
    """Structural equality where containers must match in type and objects in identity."""
    if type(expected) in (tuple, list):
        return (type(actual) is type(expected) and len(actual) == len(expected)
                and all(same(a, e) for a, e in zip(actual, expected)))
    if type(expected) is int:
        return type(actual) is int and actual == expected
    return actual is expected


def agrees(actual, expected):
    """Two outcomes agree: the same exception, or results that are the same()."""
    if expected[0] == "raised":
        return actual == expected
    return actual[0] == "returned" and same(actual[1], expected[1])


# --- the module's error texts ----------------------------------------------------------

POOL_CLOSED = "Pool is closed"
POOL_DRAINED = "Pool is closed and drained"
WORKER_OUT_OF_RANGE = "Worker index out of range"
NONE_TASK = "pool task cannot be None"
CHANNEL_CLOSED = "Channel is closed"
# The internal fault of a table size that no byte count can represent.
CAPACITY_OVERFLOW = "capacity overflow"
WAIT_GROUP_OVERFLOW = "WaitGroup counter overflowed: add() with positive delta"
NEGATIVE_ADD = "WaitGroup counter went negative: add() with negative delta"
TOO_MANY_DONE = "WaitGroup counter went negative: too many done() calls"


# --- the module's classes --------------------------------------------------------------
# Every class and method the module has, in the order of its method tables, with each
# parameter's name and kind:
#   "u64", "i64"  an integer, converted as to_u64 or to_i64 do
#   "any"         any object, kept as it is
#   "pair"        a tuple of two, as to_pair converts it
#   "metrics"     an AtomicMetrics instance
# `bare` is whether a method's docstring is its text signature alone.  test_module checks
# the table against the module; the tests that call every method take their lists here.

class Method(namedtuple("Method", "name params bare", defaults=((), True))):
    @property
    def signature(self):
        return text_signature(self.params, method=True)

    @property
    def valid_call(self):
        """Source text of a call with arguments that the method accepts."""
        return f"{self.name}({valid_arguments(self.params)})"


class Class(namedtuple("Class", "name params methods")):
    @property
    def signature(self):
        return text_signature(self.params)

    @property
    def valid_call(self):
        """Source text that makes an instance for which index 0 exists."""
        return f"core.{self.name}({valid_arguments(self.params, VALID_SIZE)})"


INDEX = (("index", "u64"),)
CLASS_TABLE = (
    Class("AtomicMetrics", (("num_threads", "u64"),), (
        Method("inc_active", INDEX),
        Method("dec_active", INDEX),
        Method("get_active", INDEX),
        Method("get_completed", INDEX),
        Method("inc_global_pull", INDEX),
        Method("get_global_pull", INDEX),
        Method("inc_park", INDEX),
        Method("get_park", INDEX),
        Method("set_injection_queue_depth", (("index", "u64"), ("depth", "u64"))),
        Method("get_injection_queue_depth", INDEX),
        Method("inc_remote_schedule", INDEX),
        Method("get_remote_schedule", INDEX),
    )),
    Class("NativeWorkerPool", (("num_threads", "u64"),), (
        Method("close"),
        Method("set_metrics", (("metrics", "metrics"),)),
        Method("is_closed"),
        Method("is_drained"),
        Method("push_global", (("task", "any"),)),
        Method("push_local", (("index", "u64"), ("task", "any"))),
        Method("pop_work", INDEX),
    )),
    Class("FastChannel", (("maxsize", "u64"),), (
        Method("close"),
        Method("is_closed"),
        Method("try_send", (("item", "any"),)),
        Method("try_recv", bare=False),
        Method("qsize"),
    )),
    Class("RawAsyncWaitGroup", (), (
        Method("add", (("delta", "i64"),), bare=False),
        Method("done"),
        Method("register_waiter", (("waiter", "pair"),), bare=False),
        Method("unregister_waiter", (("fut", "any"),), bare=False),
    )),
)
CLASS = {cls.name: cls for cls in CLASS_TABLE}

# An argument of each kind that every method taking one accepts of an instance made by
# valid_call, as source text: each evaluation makes new objects, since a leaked reference
# to a constant that is immortal would not show in the interpreter's totals.
VALID_ARGUMENT = {"u64": "0", "i64": "1", "any": "[1]", "pair": "([1], [2])",
                  "metrics": "core.AtomicMetrics(1)"}
# A constructor's unsigned parameter is a size: one, so that index 0 exists.
VALID_SIZE = {"u64": "1"}


def text_signature(params, method=False):
    return "(" + ", ".join(["$self"] * method + [name for name, _ in params]) + ")"


def valid_arguments(params, kinds=None):
    kinds = {**VALID_ARGUMENT, **(kinds or {})}
    return ", ".join(kinds[kind] for _, kind in params)


# The models below are single-threaded: each predicts what one instance does, whether
# fresh or after a sequence of calls.

# --- a model of AtomicMetrics ----------------------------------------------------------

class MetricsModel:
    def __init__(self, size):
        self.size = size
        self.values = {name: [0] * size for name in COUNTERS}

    def add(self, counter, index, amount):
        if index < self.size:
            self.values[counter][index] = (self.values[counter][index] + amount) % 2**64

    def store(self, counter, index, value):
        if index < self.size:
            self.values[counter][index] = value

    def read(self, counter, index):
        return self.values[counter][index] if index < self.size else 0

    def dec_active(self, index):
        index = to_u64(index, "index")
        self.add("active", index, -1)
        self.add("completed", index, 1)

    def set_injection_queue_depth(self, index, depth):
        index = to_u64(index, "index")
        self.store("injection_queue_depth", index, to_u64(depth, "depth"))


def _incrementer(counter):
    def inc(self, index):
        self.add(counter, to_u64(index, "index"), 1)

    return inc


def _getter(counter):
    def get(self, index):
        return self.read(counter, to_u64(index, "index"))

    return get


for _counter in COUNTERS:
    setattr(MetricsModel, f"get_{_counter}", _getter(_counter))
    if _counter not in ("completed", "injection_queue_depth"):
        setattr(MetricsModel, f"inc_{_counter}", _incrementer(_counter))


# --- a model of NativeWorkerPool -------------------------------------------------------

REMOTE_CAPACITY = 256  # tasks a worker's remote queue holds before pushes go global
BATCH_LIMIT = 128  # most tasks one pop moves from the global queue to a local one


class PoolModel:
    def __init__(self, num_threads, metrics_models):
        self.n = num_threads
        self.global_queue = deque()
        self.remote = [deque() for _ in range(num_threads)]
        self.local = [deque() for _ in range(num_threads)]
        self.closed = False
        self.metrics = None
        self.metrics_models = metrics_models  # id of the native object -> its model

    def queues(self):
        return [self.global_queue, *self.remote, *self.local]

    def is_closed(self):
        return self.closed

    def is_drained(self):
        return not any(self.queues())

    def _enqueue_global(self, task):
        if task is None:
            raise TypeError(NONE_TASK)
        if self.closed:
            raise core.ThreadPoolClosedError(POOL_CLOSED)
        self.global_queue.append(task)

    def push_global(self, task):
        self._enqueue_global(task)

    def push_local(self, index, task):
        index = to_u64(index, "index")
        if task is None:
            raise TypeError(NONE_TASK)
        if self.closed or self.n == 0:
            raise core.ThreadPoolClosedError(POOL_CLOSED)
        if index >= self.n:
            raise RuntimeError(WORKER_OUT_OF_RANGE)
        if len(self.remote[index]) < REMOTE_CAPACITY:
            self.remote[index].append(task)
            if self.metrics:
                self.metrics.add("remote_schedule", index, 1)
        else:
            self._enqueue_global(task)

    def pop_work(self, index):
        index = to_u64(index, "index")
        if index < self.n:
            local = self.local[index]
            if not local and self.global_queue:
                waiting = len(self.global_queue)
                batch = min(waiting if self.closed else waiting // self.n + 1, BATCH_LIMIT, waiting)
                for _ in range(batch):
                    local.append(self.global_queue.popleft())
                if self.metrics:
                    self.metrics.add("global_pull", index, batch)
                    self.metrics.store("injection_queue_depth", index, len(self.global_queue))
            if local:
                return local.popleft()
            if self.remote[index]:
                return self.remote[index].popleft()
        if not self.closed:
            if self.metrics:
                self.metrics.add("park", index, 1)
                self.metrics.store("injection_queue_depth", index, len(self.global_queue))
            return None
        if not self.global_queue:
            raise core.ThreadPoolClosedError(POOL_DRAINED)
        return None

    def close(self):
        self.closed = True

    def set_metrics(self, metrics):
        to_instance(metrics, core.AtomicMetrics, "metrics")
        self.metrics = self.metrics_models[id(metrics)]


# --- a model of FastChannel ------------------------------------------------------------

class ChannelModel:
    def __init__(self, maxsize):
        self.capacity = to_u64(maxsize, "maxsize")
        self.items = deque()
        self.closed = False

    def try_send(self, item):
        if self.closed:
            raise RuntimeError(CHANNEL_CLOSED)
        if self.capacity and len(self.items) >= self.capacity:
            return False
        self.items.append(item)
        return True

    def try_recv(self):
        if self.items:
            return (True, self.items.popleft())
        if self.closed:
            raise RuntimeError(CHANNEL_CLOSED)
        return (False, None)

    def qsize(self):
        return len(self.items)

    def is_closed(self):
        return self.closed

    def close(self):
        self.closed = True


# --- a model of RawAsyncWaitGroup ------------------------------------------------------

class WaitGroupModel:
    def __init__(self):
        self.counter = 0
        self.waiters = []

    def _hand_over(self):
        handed, self.waiters = self.waiters, []
        return handed

    def add(self, delta):
        delta = to_i64(delta, "delta")
        if delta >= 0:
            if self.counter + delta > U64_MAX:
                raise RuntimeError(WAIT_GROUP_OVERFLOW)
            self.counter += delta
            return None
        if self.counter < -delta:
            raise RuntimeError(NEGATIVE_ADD)
        self.counter += delta
        return self._hand_over() if self.counter == 0 else None

    def done(self):
        if self.counter == 0:
            raise RuntimeError(TOO_MANY_DONE)
        self.counter -= 1
        return self._hand_over() if self.counter == 0 else None

    def register_waiter(self, waiter):
        entry = to_pair(waiter, "waiter")
        if self.counter == 0:
            return True
        self.waiters.append(entry)
        return False

    def unregister_waiter(self, fut):
        kept = [entry for entry in self.waiters if entry[1] is not fut]
        removed = len(kept) != len(self.waiters)
        self.waiters = kept
        return removed


def loaded_from_pip_install() -> bool:
    """Whether the extension under test is the one pip installed (the first
    run of the suite), not one put on the path from a build tree."""
    try:
        dist = importlib.metadata.distribution("quorvel-core")
    except importlib.metadata.PackageNotFoundError:
        return False
    loaded = Path(core.__file__).resolve()
    return any(Path(dist.locate_file(f)).resolve() == loaded for f in dist.files or ())
