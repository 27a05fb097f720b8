import operator

import pytest

from support import NEGATIVE_TO_UNSIGNED, TOO_BIG_FOR_LONG, TOO_BIG_FOR_UNSIGNED, Index, IntSub


class IndexRaisingChained:
    """Raises a fresh, chained exception from `__index__` and keeps it."""

    def __init__(self):
        self.raised = None

    def __index__(self):
        try:
            raise KeyError("inner")
        except KeyError as inner:
            self.raised = ValueError("no index")
            raise self.raised from inner


ENTRY_POINTS = {
    "AtomicMetrics.__new__()": lambda c: c.AtomicMetrics,
    "NativeWorkerPool.__new__()": lambda c: c.NativeWorkerPool,
    "FastChannel.__new__()": lambda c: c.FastChannel,
    "RawAsyncWaitGroup.__new__()": lambda c: c.RawAsyncWaitGroup,
    "AtomicMetrics.get_park()": lambda c: c.AtomicMetrics(2).get_park,
    "AtomicMetrics.set_injection_queue_depth()": lambda c: c.AtomicMetrics(2).set_injection_queue_depth,
    "NativeWorkerPool.set_metrics()": lambda c: c.NativeWorkerPool(1).set_metrics,
    "NativeWorkerPool.push_local()": lambda c: c.NativeWorkerPool(1).push_local,
    "NativeWorkerPool.pop_work()": lambda c: c.NativeWorkerPool(1).pop_work,
    "FastChannel.try_send()": lambda c: c.FastChannel(1).try_send,
    "RawAsyncWaitGroup.add()": lambda c: c.RawAsyncWaitGroup().add,
    "RawAsyncWaitGroup.register_waiter()": lambda c: c.RawAsyncWaitGroup().register_waiter,
    "RawAsyncWaitGroup.unregister_waiter()": lambda c: c.RawAsyncWaitGroup().unregister_waiter,
}


def binding_case(full_name, args, kwargs, text):
    return pytest.param(full_name, args, kwargs, f"{full_name} {text}",
                        id=f"{full_name}{args}{list(kwargs)}")


BINDING_FAILURES = [
    # too many positional arguments, checked before any keyword
    binding_case("AtomicMetrics.__new__()", (1, 2), {},
                 "takes 1 positional arguments but 2 were given"),
    binding_case("RawAsyncWaitGroup.__new__()", (1,), {},
                 "takes 0 positional arguments but 1 was given"),
    binding_case("RawAsyncWaitGroup.__new__()", (1, 2), {},
                 "takes 0 positional arguments but 2 were given"),
    binding_case("FastChannel.try_send()", (1, 2), {},
                 "takes 1 positional arguments but 2 were given"),
    binding_case("NativeWorkerPool.push_local()", (0, 1, 2), {},
                 "takes 2 positional arguments but 3 were given"),
    binding_case("AtomicMetrics.set_injection_queue_depth()", (0, 1, 2), {},
                 "takes 2 positional arguments but 3 were given"),
    binding_case("NativeWorkerPool.set_metrics()", (1, 2), {"bogus": 3},
                 "takes 1 positional arguments but 2 were given"),
    # unexpected keyword
    binding_case("RawAsyncWaitGroup.__new__()", (), {"x": 1},
                 "got an unexpected keyword argument 'x'"),
    binding_case("FastChannel.__new__()", (), {"maxsize": 1, "extra": 2},
                 "got an unexpected keyword argument 'extra'"),
    binding_case("AtomicMetrics.get_park()", (), {"Index": 0},
                 "got an unexpected keyword argument 'Index'"),
    binding_case("RawAsyncWaitGroup.unregister_waiter()", (), {"future": 1},
                 "got an unexpected keyword argument 'future'"),
    binding_case("NativeWorkerPool.push_local()", (), {"bogus": 1},
                 "got an unexpected keyword argument 'bogus'"),
    # multiple values; the first failing keyword decides
    binding_case("AtomicMetrics.get_park()", (1,), {"index": 1},
                 "got multiple values for argument 'index'"),
    binding_case("NativeWorkerPool.__new__()", (1,), {"num_threads": 1},
                 "got multiple values for argument 'num_threads'"),
    binding_case("FastChannel.__new__()", (1,), {"maxsize": 2},
                 "got multiple values for argument 'maxsize'"),
    binding_case("AtomicMetrics.set_injection_queue_depth()", (0, 1), {"depth": 2},
                 "got multiple values for argument 'depth'"),
    binding_case("RawAsyncWaitGroup.register_waiter()", ((1, 2),), {"waiter": (1, 2)},
                 "got multiple values for argument 'waiter'"),
    binding_case("FastChannel.try_send()", (1,), {"item": 2},
                 "got multiple values for argument 'item'"),
    binding_case("NativeWorkerPool.push_local()", (0,), {"index": 2, "bogus": 1},
                 "got multiple values for argument 'index'"),
    binding_case("NativeWorkerPool.push_local()", (0,), {"bogus": 1, "index": 2},
                 "got an unexpected keyword argument 'bogus'"),
    # missing parameters, listed in parameter order
    binding_case("FastChannel.__new__()", (), {},
                 "missing 1 required positional argument: 'maxsize'"),
    binding_case("AtomicMetrics.__new__()", (), {},
                 "missing 1 required positional argument: 'num_threads'"),
    binding_case("NativeWorkerPool.push_local()", (), {},
                 "missing 2 required positional arguments: 'index' and 'task'"),
    binding_case("NativeWorkerPool.push_local()", (), {"task": 1},
                 "missing 1 required positional argument: 'index'"),
    binding_case("NativeWorkerPool.push_local()", (0,), {},
                 "missing 1 required positional argument: 'task'"),
    binding_case("AtomicMetrics.set_injection_queue_depth()", (), {"depth": 1},
                 "missing 1 required positional argument: 'index'"),
    binding_case("AtomicMetrics.set_injection_queue_depth()", (), {},
                 "missing 2 required positional arguments: 'index' and 'depth'"),
    binding_case("NativeWorkerPool.set_metrics()", (), {},
                 "missing 1 required positional argument: 'metrics'"),
    binding_case("NativeWorkerPool.pop_work()", (), {},
                 "missing 1 required positional argument: 'index'"),
    binding_case("FastChannel.try_send()", (), {},
                 "missing 1 required positional argument: 'item'"),
    binding_case("RawAsyncWaitGroup.add()", (), {},
                 "missing 1 required positional argument: 'delta'"),
]


@pytest.mark.parametrize(("full_name", "args", "kwargs", "message"), BINDING_FAILURES)
def test_binding_failure_has_exact_text_and_no_note(core, full_name, args, kwargs, message):
    entry = ENTRY_POINTS[full_name](core)
    with pytest.raises(TypeError) as info:
        entry(*args, **kwargs)
    assert type(info.value) is TypeError
    assert info.value.args == (message,)
    assert not hasattr(info.value, "__notes__")


def test_explicit_dunder_new_binds_like_the_constructor(core):
    with pytest.raises(TypeError) as info:
        core.FastChannel.__new__(core.FastChannel)
    assert info.value.args == (
        "FastChannel.__new__() missing 1 required positional argument: 'maxsize'",)
    ch = core.FastChannel.__new__(core.FastChannel, maxsize=1)
    assert type(ch) is core.FastChannel
    assert ch.try_send(1) is True
    assert ch.try_send(2) is False


def test_every_parameter_binds_by_keyword(core):
    metrics = core.AtomicMetrics(num_threads=2)
    assert metrics.set_injection_queue_depth(depth=5, index=1) is None
    assert metrics.get_injection_queue_depth(index=1) == 5
    assert metrics.inc_park(index=1) is None
    assert metrics.get_park(1) == 1

    pool = core.NativeWorkerPool(num_threads=1)
    first, second = object(), object()
    assert pool.set_metrics(metrics=metrics) is None
    assert pool.push_local(task=first, index=0) is None
    assert pool.push_global(task=second) is None
    assert metrics.get_remote_schedule(0) == 1
    assert {pool.pop_work(index=0), pool.pop_work(0)} == {first, second}

    ch = core.FastChannel(maxsize=1)
    assert ch.try_send(item=None) is True
    assert ch.try_recv() == (True, None)

    wg = core.RawAsyncWaitGroup()
    fut = object()
    assert wg.add(delta=1) is None
    assert wg.register_waiter(waiter=(1, fut)) is False
    assert wg.unregister_waiter(fut=fut) is True
    assert wg.done() == []


@pytest.mark.parametrize(("call", "message"), [
    (lambda c: c.FastChannel(1).close(1), "FastChannel.close() takes no arguments (1 given)"),
    (lambda c: c.FastChannel(1).qsize(1, 2), "FastChannel.qsize() takes no arguments (2 given)"),
    (lambda c: c.FastChannel(1).try_recv(None),
     "FastChannel.try_recv() takes no arguments (1 given)"),
    (lambda c: c.NativeWorkerPool(1).is_drained(0),
     "NativeWorkerPool.is_drained() takes no arguments (1 given)"),
    (lambda c: c.RawAsyncWaitGroup().done(1),
     "RawAsyncWaitGroup.done() takes no arguments (1 given)"),
], ids=["close", "qsize", "try_recv", "is_drained", "done"])
def test_no_argument_method_rejects_positional_with_interpreter_text(core, call, message):
    with pytest.raises(TypeError) as info:
        call(core)
    assert info.value.args == (message,)
    assert not hasattr(info.value, "__notes__")


@pytest.mark.parametrize("method", ["close", "is_closed", "try_recv", "qsize"])
def test_no_argument_method_rejects_keyword_with_interpreter_text(core, method):
    with pytest.raises(TypeError) as info:
        getattr(core.FastChannel(1), method)(x=1)
    assert info.value.args == (f"FastChannel.{method}() takes no keyword arguments",)


UNSIGNED_SITES = {
    "AtomicMetrics(num_threads)": ("num_threads", lambda c, v: c.AtomicMetrics(v)),
    "NativeWorkerPool(num_threads)": ("num_threads", lambda c, v: c.NativeWorkerPool(v)),
    "FastChannel(maxsize)": ("maxsize", lambda c, v: c.FastChannel(v)),
    "inc_active(index)": ("index", lambda c, v: c.AtomicMetrics(2).inc_active(v)),
    "get_remote_schedule(index)": ("index", lambda c, v: c.AtomicMetrics(2).get_remote_schedule(v)),
    "set_injection_queue_depth(index)":
        ("index", lambda c, v: c.AtomicMetrics(2).set_injection_queue_depth(v, 0)),
    "set_injection_queue_depth(depth)":
        ("depth", lambda c, v: c.AtomicMetrics(2).set_injection_queue_depth(0, v)),
    "push_local(index)": ("index", lambda c, v: c.NativeWorkerPool(2).push_local(v, object())),
    "pop_work(index)": ("index", lambda c, v: c.NativeWorkerPool(2).pop_work(v)),
}

SIGNED_SITES = {
    "add(delta)": ("delta", lambda c, v: c.RawAsyncWaitGroup().add(v)),
}


def index_type_error(value):
    try:
        operator.index(value)
    except TypeError as exc:
        return str(exc)
    raise AssertionError(f"{value!r} has an index conversion")


NOT_INTEGERS = [1.0, "3", None, Index("x")]
UNSIGNED_OVERFLOWS = [
    (-1, NEGATIVE_TO_UNSIGNED),
    (Index(-1), NEGATIVE_TO_UNSIGNED),
    (2**64, TOO_BIG_FOR_UNSIGNED),
    (Index(2**64), TOO_BIG_FOR_UNSIGNED),
]
SIGNED_OVERFLOWS = [2**63, -(2**63) - 1, Index(2**63)]


def conversion_cases(sites, overflows):
    for site, (param, call) in sites.items():
        for value in NOT_INTEGERS:
            yield pytest.param(param, call, value, TypeError, index_type_error(value),
                               id=f"{site}-{value!r}")
        for value, message in overflows:
            yield pytest.param(param, call, value, OverflowError, message,
                               id=f"{site}-{value!r}")


@pytest.mark.parametrize(
    ("param", "call", "value", "error", "message"),
    [*conversion_cases(UNSIGNED_SITES, UNSIGNED_OVERFLOWS),
     *conversion_cases(SIGNED_SITES, [(v, TOO_BIG_FOR_LONG) for v in SIGNED_OVERFLOWS])],
)
def test_conversion_failure_keeps_interpreter_error_and_adds_note(
        core, param, call, value, error, message):
    with pytest.raises(error) as info:
        call(core, value)
    assert type(info.value) is error
    assert info.value.args == (message,)
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(("param", "call"), [*UNSIGNED_SITES.values(), *SIGNED_SITES.values()],
                         ids=[*UNSIGNED_SITES, *SIGNED_SITES])
def test_raising_index_propagates_same_exception_with_note(core, param, call):
    value = IndexRaisingChained()
    with pytest.raises(ValueError) as info:
        call(core, value)
    assert info.value is value.raised
    assert isinstance(info.value.__cause__, KeyError)
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(("value", "index"), [
    (True, 1),
    (False, 0),
    (IntSub(2), 2),
    (Index(2), 2),
])
def test_index_like_values_select_that_worker(core, value, index):
    metrics = core.AtomicMetrics(3)
    metrics.inc_park(value)
    assert [metrics.get_park(i) for i in range(3)] == [int(i == index) for i in range(3)]
    assert metrics.get_park(value) == 1


def test_size_and_delta_accept_index_objects(core):
    metrics = core.AtomicMetrics(Index(3))
    metrics.inc_park(2)
    metrics.inc_park(3)
    assert (metrics.get_park(2), metrics.get_park(3)) == (1, 0)

    ch = core.FastChannel(IntSub(1))
    assert (ch.try_send(1), ch.try_send(2)) == (True, False)

    wg = core.RawAsyncWaitGroup()
    assert wg.add(True) is None
    assert wg.add(Index(2)) is None
    assert wg.add(Index(-1)) is None
    assert wg.add(IntSub(-2)) == []


@pytest.mark.parametrize(("call", "param"), [
    (lambda c: c.AtomicMetrics(2).set_injection_queue_depth("a", "b"), "index"),
    (lambda c: c.AtomicMetrics(2).set_injection_queue_depth(-1, "b"), "index"),
    (lambda c: c.AtomicMetrics(2).set_injection_queue_depth(0, "b"), "depth"),
    (lambda c: c.NativeWorkerPool(2).push_local("a", None), "index"),
], ids=["both-bad", "index-overflow", "depth-only", "push_local-index-before-task"])
def test_first_failing_argument_alone_is_reported(core, call, param):
    with pytest.raises((TypeError, OverflowError)) as info:
        call(core)
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(("make", "message"), [
    (lambda c: None, "'None' is not an instance of 'AtomicMetrics'"),
    (lambda c: 5, "'int' object is not an instance of 'AtomicMetrics'"),
    (lambda c: type, "'type' object is not an instance of 'AtomicMetrics'"),
    (lambda c: c.FastChannel(1), "'FastChannel' object is not an instance of 'AtomicMetrics'"),
    (lambda c: c.AtomicMetrics, "'type' object is not an instance of 'AtomicMetrics'"),
], ids=["None", "int", "type", "FastChannel", "the-class-itself"])
def test_set_metrics_rejects_other_types(core, make, message):
    with pytest.raises(TypeError) as info:
        core.NativeWorkerPool(1).set_metrics(make(core))
    assert info.value.args == (message,)
    assert info.value.__notes__ == ["while processing 'metrics'"]


class TupleSub(tuple):
    pass


@pytest.mark.parametrize(("waiter", "error", "message"), [
    ([1, 2], TypeError, "'list' object is not an instance of 'tuple'"),
    (None, TypeError, "'None' is not an instance of 'tuple'"),
    ((1, 2, 3), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ((), ValueError, "expected tuple of length 2, but got tuple of length 0"),
    (TupleSub((1,)), ValueError, "expected tuple of length 2, but got tuple of length 1"),
])
def test_register_waiter_rejects_non_pairs(core, waiter, error, message):
    with pytest.raises(error) as info:
        core.RawAsyncWaitGroup().register_waiter(waiter)
    assert type(info.value) is error
    assert info.value.args == (message,)
    assert info.value.__notes__ == ["while processing 'waiter'"]


def test_failed_conversion_leaves_object_unchanged(core):
    metrics = core.AtomicMetrics(2)
    metrics.set_injection_queue_depth(0, 7)
    for bad in ((0, -1), (0, 2**64), ("a", 1), (0, 1.5)):
        with pytest.raises((TypeError, OverflowError)):
            metrics.set_injection_queue_depth(*bad)
    assert metrics.get_injection_queue_depth(0) == 7
    assert metrics.get_injection_queue_depth(1) == 0

    pool = core.NativeWorkerPool(1)
    pool.set_metrics(metrics)
    with pytest.raises(TypeError):
        pool.set_metrics(5)
    task = object()
    with pytest.raises(OverflowError):
        pool.push_local(-1, task)
    assert pool.pop_work(0) is None
    assert metrics.get_park(0) == 1
    assert metrics.get_remote_schedule(0) == 0

    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    with pytest.raises(TypeError):
        wg.add("x")
    with pytest.raises(TypeError):
        wg.register_waiter([1, object()])
    assert wg.done() == []
