import asyncio

import pytest

from support import (HANG_SECONDS, NEGATIVE_ADD, TOO_MANY_DONE, U64_MAX, WAIT_GROUP_OVERFLOW,
                     EqualToAll, Pair, run_threads)



def new_waiter():
    return (object(), object())


def raise_to(wg, count):
    while count:
        step = min(count, 2**63 - 1)
        assert wg.add(step) is None
        count -= step


def assert_same_objects(handed, registered):
    """The hand-over holds new plain tuples of the very objects registered, in order."""
    assert type(handed) is list
    assert [type(pair) for pair in handed] == [tuple] * len(registered)
    assert [(id(a), id(f)) for a, f in handed] == [(id(a), id(f)) for a, f in registered]


def assert_counter(wg, count, waiters=()):
    """Proves the counter holds exactly `count` and the store exactly `waiters`.

    Consumes the state: a nonzero counter is lowered to zero on the way.
    """
    if count == 0:
        assert wg.register_waiter(new_waiter()) is True
        return
    left = count
    while left > 1:
        step = min(left - 1, 2**63)
        assert wg.add(-step) is None
        left -= step
    assert_same_objects(wg.done(), list(waiters))


def register_one(wg, stored):
    waiter = new_waiter()
    refused = wg.register_waiter(waiter)
    if not refused:
        stored.append(waiter)
    return refused


def unregister_last(wg, stored):
    return wg.unregister_waiter(stored.pop()[1])


HAND_OVER = object()


# start: counter before the call (a waiter is stored whenever it is > 0);
# result: what the call returns; after: the counter afterwards.
@pytest.mark.parametrize(
    "start, call, result, after",
    [
        pytest.param(0, lambda wg, s: wg.add(1), None, 1, id="zero-add-1"),
        pytest.param(0, lambda wg, s: wg.add(0), None, 0, id="zero-add-0"),
        pytest.param(0, lambda wg, s: wg.add(delta=5), None, 5, id="zero-add-keyword"),
        pytest.param(0, register_one, True, 0, id="zero-register"),
        pytest.param(0, lambda wg, s: wg.unregister_waiter(object()), False, 0, id="zero-unregister"),
        pytest.param(3, lambda wg, s: wg.add(2), None, 5, id="counting-add"),
        pytest.param(3, lambda wg, s: wg.add(0), None, 3, id="counting-add-0"),
        pytest.param(3, lambda wg, s: wg.add(-2), None, 1, id="counting-subtract"),
        pytest.param(3, lambda wg, s: wg.add(-3), HAND_OVER, 0, id="counting-subtract-to-zero"),
        pytest.param(3, lambda wg, s: wg.done(), None, 2, id="counting-done"),
        pytest.param(1, lambda wg, s: wg.done(), HAND_OVER, 0, id="counting-done-to-zero"),
        pytest.param(3, register_one, False, 3, id="counting-register"),
        pytest.param(3, unregister_last, True, 3, id="counting-unregister"),
        pytest.param(3, lambda wg, s: wg.unregister_waiter(object()), False, 3, id="counting-unregister-unknown"),
        pytest.param(3, lambda wg, s: wg.unregister_waiter(fut=s.pop()[1]), True, 3, id="counting-unregister-keyword"),
    ],
)
def test_call_in_each_state_gives_its_result_and_next_counter(core, start, call, result, after):
    wg = core.RawAsyncWaitGroup()
    stored = []
    if start:
        raise_to(wg, start)
        assert register_one(wg, stored) is False
    registered = list(stored)
    out = call(wg, stored)
    if result is HAND_OVER:
        assert_same_objects(out, registered)
        stored.clear()
    else:
        assert out is result
    assert_counter(wg, after, stored)


@pytest.mark.parametrize(
    "start, call, text",
    [
        pytest.param(U64_MAX, lambda wg: wg.add(1), WAIT_GROUP_OVERFLOW, id="max-add-1"),
        pytest.param(U64_MAX - 5, lambda wg: wg.add(2**63 - 1), WAIT_GROUP_OVERFLOW,
                     id="near-max-add-large"),
        pytest.param(2**63 - 1, lambda wg: wg.add(-(2**63)), NEGATIVE_ADD, id="most-negative-delta"),
        pytest.param(2, lambda wg: wg.add(-3), NEGATIVE_ADD, id="subtract-past-zero"),
        pytest.param(0, lambda wg: wg.add(-1), NEGATIVE_ADD, id="zero-subtract"),
        pytest.param(0, lambda wg: wg.done(), TOO_MANY_DONE, id="zero-done"),
    ],
)
def test_rejected_count_change_leaves_counter_and_waiters(core, start, call, text):
    wg = core.RawAsyncWaitGroup()
    stored = []
    raise_to(wg, start)
    register_one(wg, stored)
    with pytest.raises(RuntimeError) as info:
        call(wg)
    assert type(info.value) is RuntimeError
    assert info.value.args == (text,)
    assert_counter(wg, start, stored)


def test_counter_reaches_max_then_overflows(core):
    wg = core.RawAsyncWaitGroup()
    assert wg.add(2**63 - 1) is None
    assert wg.add(2**63 - 1) is None
    assert wg.add(1) is None
    assert wg.add(0) is None
    with pytest.raises(RuntimeError, match="overflowed"):
        wg.add(1)
    assert_counter(wg, U64_MAX)


def test_most_negative_delta_subtracts_two_to_the_63(core):
    wg = core.RawAsyncWaitGroup()
    waiter = new_waiter()
    raise_to(wg, 2**63 + 1)
    assert wg.register_waiter(waiter) is False
    assert wg.add(-(2**63)) is None
    assert_same_objects(wg.done(), [waiter])


def test_reaching_zero_without_waiters_gives_empty_list(core):
    wg = core.RawAsyncWaitGroup()
    wg.add(2)
    assert wg.done() is None
    assert wg.done() == []
    wg.add(4)
    assert wg.add(-4) == []


def test_each_trip_to_zero_hands_over_only_its_own_waiters(core):
    wg = core.RawAsyncWaitGroup()
    for _ in range(3):
        wg.add(2)
        waiters = [new_waiter() for _ in range(3)]
        for w in waiters:
            assert wg.register_waiter(w) is False
        assert wg.done() is None
        assert_same_objects(wg.done(), waiters)
        assert wg.register_waiter(new_waiter()) is True
        assert wg.unregister_waiter(waiters[0][1]) is False


@pytest.mark.parametrize("make", [tuple, Pair._make], ids=["tuple", "namedtuple"])
def test_hand_over_builds_new_plain_tuples_in_registration_order(core, make):
    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    registered = [make(new_waiter()) for _ in range(4)]
    for w in registered:
        assert wg.register_waiter(w) is False
    handed = wg.done()
    assert all(new is not old for new, old in zip(handed, registered))
    assert_same_objects(handed, registered)


def test_registered_tuple_itself_is_not_kept(core):
    released = []

    class Tracked(tuple):
        def __del__(self):
            released.append(self)

    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    token, future = object(), object()
    assert wg.register_waiter(Tracked((token, future))) is False
    assert len(released) == 1
    assert_same_objects(wg.done(), [(token, future)])


def test_unregister_matches_futures_by_identity_only(core):
    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    lookalike, future = EqualToAll(), EqualToAll()
    waiter = (lookalike, future)
    assert wg.register_waiter(waiter) is False
    assert wg.unregister_waiter(EqualToAll()) is False
    assert wg.unregister_waiter(lookalike) is False
    assert lookalike.asked == future.asked == 0
    assert_same_objects(wg.done(), [waiter])


def test_unregister_removes_every_entry_of_a_future_and_keeps_the_rest_in_order(core):
    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    shared = object()
    w1, w3, w5 = new_waiter(), new_waiter(), new_waiter()
    for w in [w1, (object(), shared), w3, (object(), shared), w5]:
        assert wg.register_waiter(w) is False
    assert wg.unregister_waiter(shared) is True
    assert wg.unregister_waiter(shared) is False
    assert wg.unregister_waiter(w3[1]) is True
    assert_same_objects(wg.done(), [w1, w5])


def test_teardown_releases_stored_waiters_entry_by_entry(core, finalised):
    wg = core.RawAsyncWaitGroup()
    wg.add(1)
    for i in range(3):
        wg.register_waiter((finalised.make(f"token{i}"), finalised.make(f"future{i}")))
    assert finalised.order == []
    del wg
    assert finalised.order == ["token0", "future0", "token1", "future1", "token2", "future2"]


def test_refused_withdrawn_and_handed_over_waiters_keep_no_reference(core, finalised):
    wg = core.RawAsyncWaitGroup()
    assert wg.register_waiter((finalised.make("refused0"), finalised.make("refused1"))) is True
    assert sorted(finalised.order) == ["refused0", "refused1"]

    wg.add(1)
    future = finalised.make("withdrawn-future")
    wg.register_waiter((finalised.make("withdrawn-token"), future))
    assert wg.unregister_waiter(future) is True
    assert finalised.order[2:] == ["withdrawn-token"]
    del future
    assert finalised.order[2:] == ["withdrawn-token", "withdrawn-future"]

    wg.register_waiter((finalised.make("handed0"), finalised.make("handed1")))
    handed = wg.done()
    assert len(finalised.order) == 4
    del handed
    assert sorted(finalised.order[4:]) == ["handed0", "handed1"]


def test_concurrent_done_hands_over_to_exactly_one_caller(core):
    threads, calls = 8, 250
    wg = core.RawAsyncWaitGroup()
    wg.add(threads * calls)
    waiters = [new_waiter() for _ in range(64)]
    for w in waiters:
        assert wg.register_waiter(w) is False
    results = [[] for _ in range(threads)]

    def body(i):
        for _ in range(calls):
            results[i].append(wg.done())

    run_threads(body, threads)
    outcomes = [r for per_thread in results for r in per_thread]
    handed = [r for r in outcomes if r is not None]
    assert len(handed) == 1
    assert outcomes.count(None) == threads * calls - 1
    assert_same_objects(handed[0], waiters)
    assert_counter(wg, 0)


def raw_doc(name, entry):
    """The documentation string as written, text signature included."""
    return f"{name}{entry.__text_signature__}\n--\n\n{entry.__doc__ or ''}"


ADD_DOC = (
    "add($self, delta)\n--\n\n"
    "Add `delta` to the counter (Go `sync.WaitGroup.Add` semantics).\n\n"
    "Negative deltas are legal, but the counter must never go below zero:\n"
    "an `add()` that would underflow raises `RuntimeError`.\n"
)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("done", "done($self)\n--\n\n"),
        (
            "register_waiter",
            "register_waiter($self, waiter)\n--\n\n"
            "Registers a waiter that will be notified when the counter reaches zero.\n\n"
            "Returns `true` if the counter is already zero (waiter is not registered\n"
            "and the caller should proceed immediately). Returns `false` if the waiter\n"
            "was registered and will be notified by a future `done()` call.",
        ),
        (
            "unregister_waiter",
            "unregister_waiter($self, fut)\n--\n\n"
            "Removes a previously registered waiter by future identity.\n\n"
            "Returns `true` if the waiter was still queued and is now removed,\n"
            "`false` if it had already been handed over by a `done()`-to-zero.",
        ),
    ],
)
def test_method_docstrings(core, name, doc):
    assert raw_doc(name, getattr(core.RawAsyncWaitGroup, name)) == doc


def test_class_and_add_docstrings(core):
    cls = core.RawAsyncWaitGroup
    assert raw_doc("RawAsyncWaitGroup", cls) == "RawAsyncWaitGroup()\n--\n\n"
    doc = raw_doc("add", cls.add)
    assert doc.startswith(ADD_DOC)
    last = doc[len(ADD_DOC):]
    assert "\n" not in last and "waiters" in last and last.endswith(".")


def test_asyncio_waiters_wake_when_workers_finish(core):
    async def scenario():
        loop = asyncio.get_running_loop()
        wg = core.RawAsyncWaitGroup()
        withdrawn = []

        async def wait(name):
            fut = loop.create_future()
            if wg.register_waiter((name, fut)):
                return name
            try:
                return await fut
            except asyncio.CancelledError:
                withdrawn.append(wg.unregister_waiter(fut))
                raise

        async def work():
            await asyncio.sleep(0)
            handed = wg.done()
            if handed is not None:
                for name, fut in handed:
                    fut.set_result(name)

        workers = 3
        wg.add(workers)
        waiting = [asyncio.create_task(wait(f"waiter{i}")) for i in range(3)]
        leaving = asyncio.create_task(wait("leaving"))
        await asyncio.sleep(0)
        leaving.cancel()
        with pytest.raises(asyncio.CancelledError):
            await leaving
        assert withdrawn == [True]
        await asyncio.gather(*(work() for _ in range(workers)))
        woken = await asyncio.wait_for(asyncio.gather(*waiting), timeout=HANG_SECONDS)
        assert woken == ["waiter0", "waiter1", "waiter2"]
        assert await asyncio.wait_for(wait("late"), timeout=HANG_SECONDS) == "late"

    asyncio.run(scenario())
