"""Hostile arguments to every constructor and method of the four classes.

Each generated call is predicted by a model of argument binding, of the conversions
and of what the operation does on a fresh instance; the call must produce exactly that
result or exception (class, arguments and notes), and must leave every argument's
reference count as it found it.  On a debug interpreter the total reference count is
checked as well.
"""

import gc
import math
import sys
import warnings
from collections import defaultdict
from dataclasses import dataclass
from typing import Callable

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quorvel import _quorvel_core as core
from support import (CAPACITY_OVERFLOW, CLASS_TABLE, I64_MAX, I64_MIN, MAX_THREADS, U64_MAX,
                     ChannelModel, Index, IndexRaising, IntSub, MetricsModel, PoolModel,
                     WaitGroupModel, agrees, outcome, to_i64, to_instance, to_pair, to_u64)

Metrics, Pool, Channel, WaitGroup = (core.AtomicMetrics, core.NativeWorkerPool, core.FastChannel,
                                     core.RawAsyncWaitGroup)


class NoteRefused(Exception):
    def add_note(self, note):
        raise RuntimeError("notes are not accepted here")


class IndexRaisingNoteRefused:
    def __index__(self):
        raise NoteRefused("and no note either")


class FakeTuple:
    """Claims to be a tuple through __class__; its real type is not one."""

    __class__ = property(lambda self: tuple)


class Impostor:
    __class__ = property(lambda self: core.AtomicMetrics)


class Keyword(str):
    """A keyword name that is a str subclass: matched by its text."""


# Every value that converts to an unsigned integer is either at most 5 or above
# MAX_THREADS, so that no constructor here tries to allocate a huge table.
VALUE_POOL = (
    -1, I64_MAX, 2**63, U64_MAX, 2**64, I64_MIN, I64_MIN - 1, 10**30, -(10**30),
    True, False, IntSub(1), IntSub(-1),
    Index(1), Index(-1), Index(2**64), Index(2**63), Index("1"), Index(1.5), Index(True),
    IndexRaising(), IndexRaisingNoteRefused(),
    1.0, math.nan, "1", "", b"1", None, object(),
    (), (1,), (1, 2), (1, 2, 3), FakeTuple(), [1, 2], {},
    Impostor(), Metrics(1), Channel(0),
)
VALUES = st.one_of(st.integers(-3, 5), st.sampled_from(VALUE_POOL))
KEYWORD_NOISE = ("x", "self", "Index", "index_", "")


class ExpectedInternalFault(Exception):
    """Stands for the module's internal-fault class, whose name is the module's own."""


class Made:
    """Stands for a new instance of `cls`."""

    def __init__(self, cls):
        self.cls = cls


def constructed(cls, limit=None):
    def op(*args):
        if limit is not None and args[0] > limit:
            raise ExpectedInternalFault(CAPACITY_OVERFLOW)
        return Made(cls)

    return op


CONVERSIONS = {
    "u64": to_u64,
    "i64": to_i64,
    "metrics": lambda value, param: to_instance(value, Metrics, param),
    "pair": to_pair,
    "any": lambda value, param: value,
}


@dataclass(frozen=True)
class Entry:
    cls: type
    name: str  # "__new__" for the constructor
    params: tuple  # (parameter, conversion) pairs
    op: Callable  # what the call does with the converted arguments
    fresh: Callable | None = None

    def __str__(self):
        return self.full_name

    @property
    def full_name(self):
        return f"{self.cls.__name__}.{self.name}()"

    @property
    def names(self):
        return tuple(name for name, _ in self.params)

    def target(self):
        return self.cls if self.fresh is None else getattr(self.fresh(), self.name)


# Each method is called on a fresh instance and predicted by a fresh model of it.  No
# metrics counter is read here, so an attached metrics object is modelled by one that
# counts nothing.
FRESH = {
    Metrics: (lambda: Metrics(2), lambda: MetricsModel(2)),
    Pool: (lambda: Pool(2), lambda: PoolModel(2, defaultdict(lambda: MetricsModel(0)))),
    Channel: (lambda: Channel(1), lambda: ChannelModel(1)),
    WaitGroup: (WaitGroup, WaitGroupModel),
}


def method(cls, name, params=()):
    fresh, model = FRESH[cls]
    return Entry(cls, name, params, lambda *args: getattr(model(), name)(*args), fresh)


# Constructors that refuse a size whose native state no byte count can represent.
SIZE_LIMITS = {Metrics: MAX_THREADS, Pool: MAX_THREADS}


def entries(table_cls):
    cls = getattr(core, table_cls.name)
    yield Entry(cls, "__new__", table_cls.params, constructed(cls, SIZE_LIMITS.get(cls)))
    for each in table_cls.methods:
        yield method(cls, each.name, each.params)


ENTRIES = tuple(entry for table_cls in CLASS_TABLE for entry in entries(table_cls))


def bind(full_name, names, args, kwargs):
    if len(args) > len(names):
        verb = "was" if len(args) == 1 else "were"
        raise TypeError(
            f"{full_name} takes {len(names)} positional arguments but {len(args)} {verb} given")
    bound = dict(zip(names, args))
    for key, value in kwargs.items():
        name = next((name for name in names if str.__eq__(key, name)), None)
        if name is None:
            raise TypeError(f"{full_name} got an unexpected keyword argument '{key}'")
        if name in bound:
            raise TypeError(f"{full_name} got multiple values for argument '{name}'")
        bound[name] = value
    missing = [name for name in names if name not in bound]
    if missing:
        noun = "argument" if len(missing) == 1 else "arguments"
        listed = " and ".join(f"'{name}'" for name in missing)
        raise TypeError(f"{full_name} missing {len(missing)} required positional {noun}: {listed}")
    return bound


def predict(entry, args, kwargs):
    if entry.fresh is not None and not entry.params:
        if args or kwargs:
            # The interpreter rejects arguments to a method without parameters itself;
            # list.clear is such a method, so its text is the interpreter's own.
            _, cls, (text,), _ = outcome([].clear, *args, **kwargs)
            raise cls(text.replace("list.clear()", entry.full_name))
        return entry.op()
    bound = bind(entry.full_name, entry.names, args, kwargs)
    return entry.op(*(CONVERSIONS[kind](bound[name], name) for name, kind in entry.params))


def matches(actual, expected):
    if expected[0] == "returned" and isinstance(expected[1], Made):
        return actual[0] == "returned" and type(actual[1]) is expected[1].cls
    if expected[0] == "raised" and expected[1] is ExpectedInternalFault:
        return (actual[0] == "raised" and actual[1].__bases__ == (BaseException,)
                and actual[2:] == expected[2:])
    return agrees(actual, expected)


@st.composite
def arguments(draw, names):
    values = [draw(VALUES) for _ in names]
    style = draw(st.sampled_from(("positional", "keywords", "mixed", "free")))
    if style == "positional":
        return values, {}
    if style == "keywords":
        order = draw(st.permutations(range(len(names))))
        keys = [draw(st.sampled_from((names[i], Keyword(names[i])))) for i in order]
        return [], {key: values[i] for key, i in zip(keys, order)}
    if style == "mixed":
        split = draw(st.integers(0, len(names)))
        return values[:split], dict(zip(names[split:], values[split:]))
    positional = draw(st.lists(VALUES, max_size=len(names) + 2))
    keys = st.sampled_from(names + KEYWORD_NOISE + tuple(Keyword(name) for name in names))
    keywords = draw(st.lists(st.tuples(keys, VALUES), max_size=3, unique_by=lambda kv: str(kv[0])))
    return positional, dict(keywords)


def assert_keeps_no_reference(entry, args, kwargs):
    objects = [*args, *kwargs.keys(), *kwargs.values()]

    def run(times):
        for _ in range(times):
            outcome(entry.target(), *args, **kwargs)

    run(2)  # first calls may fill caches
    before = [sys.getrefcount(obj) for obj in objects]
    gc.disable()
    try:
        run(8)
        if hasattr(sys, "gettotalrefcount"):
            def added(times):
                start = sys.gettotalrefcount()
                run(times)
                return sys.gettotalrefcount() - start

            leaked = min(added(16) - added(8) for _ in range(3))
            assert leaked <= 0, f"{entry}: about {leaked / 8} references leaked per call"
    finally:
        gc.enable()
    after = [sys.getrefcount(obj) for obj in objects]
    assert after == before, f"{entry} changed an argument's reference count"


@pytest.mark.parametrize("entry", ENTRIES, ids=str)
# Untimed: a deadline or the drawing-time health check fails a sound run on a loaded machine.
@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow],
          database=None)
@given(data=st.data())
def test_hostile_arguments_get_documented_errors_and_keep_no_reference(entry, data):
    args, kwargs = data.draw(arguments(entry.names), label="arguments")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # __index__ returning a bool warns: an error for both
        expected = outcome(predict, entry, args, kwargs)
        actual = outcome(entry.target(), *args, **kwargs)
        assert matches(actual, expected), (
            f"{entry}{args}{kwargs}: {actual!r}, predicted {expected!r}")
        assert_keeps_no_reference(entry, args, kwargs)


CLASSES = tuple(getattr(core, cls.name) for cls in CLASS_TABLE)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_no_instance_without_its_constructor(cls):
    with pytest.raises(TypeError, match="is not safe"):
        object.__new__(cls)
    other = CLASSES[(CLASSES.index(cls) + 1) % len(CLASSES)]
    with pytest.raises(TypeError, match="is not a subtype"):
        cls.__new__(other)


@pytest.mark.parametrize("entry", [e for e in ENTRIES if e.fresh is not None], ids=str)
def test_method_refuses_an_instance_of_another_class(entry):
    stranger = WaitGroup() if entry.cls is not WaitGroup else Channel(1)
    method = getattr(entry.cls, entry.name)
    args = [0] * len(entry.params)
    with pytest.raises(TypeError, match="doesn't apply to a 'quorvel._quorvel_core."):
        method(stranger, *args)
