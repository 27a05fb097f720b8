import re
import sys
import time

import pytest

from support import (CAPACITY_OVERFLOW, HANG_SECONDS, NONE_TASK, POOL_CLOSED, POOL_DRAINED,
                     WORKER_OUT_OF_RANGE, Index, run_threads, wait_until)


@pytest.fixture
def pool_with_metrics(core):
    def make(workers, metrics_workers=None):
        pool = core.NativeWorkerPool(workers)
        metrics = core.AtomicMetrics(workers if metrics_workers is None else metrics_workers)
        pool.set_metrics(metrics)
        return pool, metrics

    return make


def make_pool(core, kind):
    """A pool in one of the states the push checks distinguish."""
    if kind == "no workers":
        return core.NativeWorkerPool(0)
    pool = core.NativeWorkerPool(2)
    if kind == "closed":
        pool.close()
    return pool


def drained_error(core):
    return pytest.raises(core.ThreadPoolClosedError, match=f"^{re.escape(POOL_DRAINED)}$")


@pytest.mark.parametrize("kind", ["open", "closed", "no workers"])
@pytest.mark.parametrize(
    "push",
    [
        lambda pool: pool.push_global(None),
        lambda pool: pool.push_local(0, None),
        lambda pool: pool.push_local(99, None),
    ],
    ids=["push_global", "push_local", "push_local out of range"],
)
def test_none_task_is_refused_before_closed_and_index_checks(core, kind, push):
    pool = make_pool(core, kind)
    with pytest.raises(TypeError) as info:
        push(pool)
    assert type(info.value) is TypeError
    assert info.value.args == (NONE_TASK,)
    assert pool.is_drained()


@pytest.mark.parametrize(
    "kind, push, error, message",
    [
        ("open", lambda p, t: p.push_local(2, t), "RuntimeError", WORKER_OUT_OF_RANGE),
        ("open", lambda p, t: p.push_local(2**64 - 1, t), "RuntimeError", WORKER_OUT_OF_RANGE),
        ("closed", lambda p, t: p.push_global(t), "closed", POOL_CLOSED),
        ("closed", lambda p, t: p.push_local(0, t), "closed", POOL_CLOSED),
        ("closed", lambda p, t: p.push_local(2, t), "closed", POOL_CLOSED),
        ("no workers", lambda p, t: p.push_local(0, t), "closed", POOL_CLOSED),
        ("no workers", lambda p, t: p.push_local(5, t), "closed", POOL_CLOSED),
    ],
    ids=[
        "index equal to worker count",
        "largest index",
        "closed push_global",
        "closed push_local",
        "closed wins over index",
        "no workers is closed, not out of range",
        "no workers, any index",
    ],
)
def test_refused_push_raises_its_error_and_keeps_no_reference(core, kind, push, error, message):
    pool = make_pool(core, kind)
    expected = core.ThreadPoolClosedError if error == "closed" else RuntimeError
    task = object()
    before = sys.getrefcount(task)
    with pytest.raises(Exception) as info:
        push(pool, task)
    assert type(info.value) is expected
    assert info.value.args == (message,)
    del info
    assert sys.getrefcount(task) == before
    assert pool.is_drained()


def test_pool_of_no_workers_still_has_a_global_queue(core):
    pool = core.NativeWorkerPool(0)
    assert pool.is_drained()
    task = object()
    assert pool.push_global(task) is None
    assert not pool.is_drained()
    # No worker index exists, so nothing can take it while open.
    assert pool.pop_work(0) is None
    pool.close()
    assert pool.pop_work(0) is None
    assert not pool.is_drained()


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda p: p.push_local(-1, None), OverflowError),
        (lambda p: p.push_local(2**64, None), OverflowError),
        (lambda p: p.push_local("0", None), TypeError),
        (lambda p: p.push_local(1.0, object()), TypeError),
        (lambda p: p.pop_work(-1), OverflowError),
        (lambda p: p.pop_work(0.0), TypeError),
    ],
    ids=["negative", "2**64", "str", "float", "pop negative", "pop float"],
)
def test_bad_index_fails_conversion_before_anything_else(core, closed, call, expected):
    pool = core.NativeWorkerPool(2)
    if closed:
        pool.close()
    with pytest.raises(expected) as info:
        call(pool)
    assert type(info.value) is expected
    assert info.value.__notes__ == ["while processing 'index'"]


def test_index_accepts_bool_and_index_objects(core, pool_with_metrics):
    pool, metrics = pool_with_metrics(3)
    a, b = object(), object()
    pool.push_local(True, a)
    pool.push_local(Index(2), b)
    assert pool.pop_work(1) is a
    assert pool.pop_work(Index(2)) is b
    assert (metrics.get_remote_schedule(1), metrics.get_remote_schedule(2)) == (1, 1)


@pytest.mark.parametrize("num_threads", [2**63, 2**64 - 1])
def test_unrepresentable_worker_count_is_an_internal_fault(core, num_threads):
    with pytest.raises(BaseException) as info:
        core.NativeWorkerPool(num_threads)
    assert not isinstance(info.value, Exception)
    assert info.value.args == (CAPACITY_OVERFLOW,)


@pytest.mark.parametrize(
    "workers, queued, closed, moved",
    [
        (4, 10, False, 3),
        (2, 1000, False, 128),
        (8, 1000, False, 126),
        (3, 2, False, 1),
        (1, 5, False, 5),
        (1, 200, False, 128),
        (4, 10, True, 10),
        (4, 300, True, 128),
    ],
    ids=lambda v: str(v),
)
def test_pull_moves_share_plus_one_while_open_and_a_full_batch_once_closed(
    core, pool_with_metrics, workers, queued, closed, moved
):
    pool, metrics = pool_with_metrics(workers)
    tasks = [object() for _ in range(queued)]
    for task in tasks:
        pool.push_global(task)
    if closed:
        pool.close()
    assert pool.pop_work(0) is tasks[0]
    assert metrics.get_global_pull(0) == moved
    assert metrics.get_injection_queue_depth(0) == queued - moved
    for task in tasks[1:moved]:
        assert pool.pop_work(0) is task
    # The rest of the batch came from the local queue: no second pull yet.
    assert metrics.get_global_pull(0) == moved
    if moved < queued:
        assert pool.pop_work(0) is tasks[moved]
        assert metrics.get_global_pull(0) > moved
    assert metrics.get_park(0) == 0


def test_closed_worker_is_drained_although_another_still_holds_tasks(core, pool_with_metrics):
    pool, metrics = pool_with_metrics(4)
    tasks = [object() for _ in range(10)]
    for task in tasks:
        pool.push_global(task)
    pool.close()
    assert pool.pop_work(0) is tasks[0]
    for _ in range(2):
        with drained_error(core):
            pool.pop_work(1)
    assert not pool.is_drained()
    assert [pool.pop_work(0) for _ in range(9)] == tasks[1:]
    for _ in range(2):
        with drained_error(core):
            pool.pop_work(0)
    assert pool.is_drained()
    assert [metrics.get_park(i) for i in range(4)] == [0, 0, 0, 0]


def test_global_queue_is_served_before_remote_queue(core, pool_with_metrics):
    pool, metrics = pool_with_metrics(1)
    a, b = object(), object()
    pool.push_local(0, a)
    pool.push_global(b)
    assert pool.pop_work(0) is b
    assert pool.pop_work(0) is a
    assert pool.pop_work(0) is None
    assert metrics.get_park(0) == 1
    assert metrics.get_injection_queue_depth(0) == 0


def test_local_batch_is_served_before_newer_global_and_remote_tasks(core):
    pool = core.NativeWorkerPool(1)
    first = [object() for _ in range(3)]
    for task in first:
        pool.push_global(task)
    assert pool.pop_work(0) is first[0]
    late_global, late_remote = object(), object()
    pool.push_local(0, late_remote)
    pool.push_global(late_global)
    assert [pool.pop_work(0) for _ in range(4)] == [first[1], first[2], late_global, late_remote]


def test_full_remote_queue_spills_into_the_global_queue(core, pool_with_metrics):
    pool, metrics = pool_with_metrics(2)
    tasks = [object() for _ in range(257)]
    for task in tasks:
        assert pool.push_local(0, task) is None
    assert metrics.get_remote_schedule(0) == 256
    # The spilled task is the only global one, and global comes before remote.
    assert pool.pop_work(0) is tasks[256]
    assert metrics.get_global_pull(0) == 1
    assert [pool.pop_work(0) for _ in range(256)] == tasks[:256]
    assert pool.pop_work(0) is None
    assert metrics.get_remote_schedule(0) == 256
    assert metrics.get_remote_schedule(1) == 0


def test_close_keeps_queued_tasks_and_counts_no_parks(core, pool_with_metrics):
    pool, metrics = pool_with_metrics(2)
    a, b, c = object(), object(), object()
    pool.push_global(a)
    pool.push_local(1, b)
    pool.push_local(1, c)
    assert not pool.is_closed()
    assert pool.close() is None
    assert pool.is_closed()
    assert pool.close() is None
    assert pool.is_closed()
    assert pool.pop_work(1) is a
    assert pool.pop_work(1) is b
    with drained_error(core):
        pool.pop_work(0)
    assert not pool.is_drained()
    assert pool.pop_work(1) is c
    for index in (0, 1, 0, 1):
        with drained_error(core):
            pool.pop_work(index)
    assert pool.is_drained()
    assert (metrics.get_park(0), metrics.get_park(1)) == (0, 0)
    assert metrics.get_injection_queue_depth(0) == 0


def test_closed_pool_hands_out_a_remote_task_then_reports_drained(core):
    pool = core.NativeWorkerPool(2)
    task = object()
    pool.push_local(0, task)
    pool.close()
    with drained_error(core):
        pool.pop_work(1)
    assert pool.pop_work(0) is task
    with drained_error(core):
        pool.pop_work(0)


def fill_global(pool):
    pool.push_global(object())


def fill_remote(pool):
    pool.push_local(1, object())


def fill_local(pool):
    # A one-worker pull takes both; handing out one leaves one in the local queue.
    pool.push_global(object())
    pool.push_global(object())
    assert pool.pop_work(0) is not None


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
@pytest.mark.parametrize(
    "workers, fill, drained",
    [
        (2, None, True),
        (2, fill_global, False),
        (2, fill_remote, False),
        (1, fill_local, False),
        (0, None, True),
        (0, fill_global, False),
    ],
    ids=["empty", "global", "remote", "local", "no workers", "no workers, global"],
)
def test_is_drained_looks_at_every_queue_whatever_closed_says(core, closed, workers, fill, drained):
    pool = core.NativeWorkerPool(workers)
    if fill is not None:
        fill(pool)
    if closed:
        pool.close()
    assert pool.is_drained() is drained


@pytest.mark.parametrize("index", [2, 3, 2**64 - 1])
def test_index_beyond_workers_never_takes_a_task(core, pool_with_metrics, index):
    pool, metrics = pool_with_metrics(2, metrics_workers=4)
    task = object()
    pool.push_global(task)
    assert pool.pop_work(index) is None
    # The park is counted where the metrics object has that index; it ignores any other.
    counted = index < 4
    assert metrics.get_park(index) == counted
    assert metrics.get_injection_queue_depth(index) == counted
    assert metrics.get_global_pull(index) == 0
    pool.close()
    assert pool.pop_work(index) is None
    assert pool.pop_work(0) is task
    with drained_error(core):
        pool.pop_work(index)


def test_open_empty_pool_parks_on_every_call(core, pool_with_metrics):
    pool, metrics = pool_with_metrics(3)
    metrics.set_injection_queue_depth(1, 99)
    for _ in range(5):
        assert pool.pop_work(1) is None
    assert metrics.get_park(1) == 5
    assert metrics.get_injection_queue_depth(1) == 0
    assert (metrics.get_park(0), metrics.get_park(2)) == (0, 0)


@pytest.mark.parametrize("with_metrics", [False, True], ids=["no metrics", "metrics"])
@pytest.mark.parametrize("workers", [1, 2, 3])
def test_every_pull_path_gives_back_its_admission(core, workers, with_metrics):
    # With a puller limit of 1, a single leaked admission would lock every
    # later pull out, and the pushed task would never come back.
    pool = core.NativeWorkerPool(workers)
    if with_metrics:
        pool.set_metrics(core.AtomicMetrics(workers))
    for _ in range(3):
        for index in range(workers):
            assert pool.pop_work(index) is None
            task = object()
            pool.push_global(task)
            assert pool.pop_work(index) is task
            pool.push_local(index, task)
            assert pool.pop_work(index) is task


def test_replaced_metrics_counts_nothing_more_and_is_released(core):
    pool = core.NativeWorkerPool(2)
    first, second = core.AtomicMetrics(2), core.AtomicMetrics(2)
    first_refs, second_refs = sys.getrefcount(first), sys.getrefcount(second)
    pool.set_metrics(first)
    assert sys.getrefcount(first) == first_refs + 1
    pool.push_local(0, object())
    pool.set_metrics(second)
    assert sys.getrefcount(first) == first_refs
    assert sys.getrefcount(second) == second_refs + 1
    pool.push_local(0, object())
    pool.push_global(object())
    for _ in range(3):
        assert pool.pop_work(0) is not None
    assert pool.pop_work(0) is None
    counts = lambda m: (m.get_remote_schedule(0), m.get_global_pull(0), m.get_park(0))
    assert counts(first) == (1, 0, 0)
    assert counts(second) == (1, 1, 1)
    pool.set_metrics(second)
    assert sys.getrefcount(second) == second_refs + 1
    del pool
    assert sys.getrefcount(second) == second_refs


@pytest.mark.parametrize("metrics_workers", [0, 1])
def test_metrics_with_fewer_workers_drops_the_higher_indexes(core, pool_with_metrics, metrics_workers):
    pool, metrics = pool_with_metrics(4, metrics_workers=metrics_workers)
    for index in (0, 3):
        pool.push_local(index, object())
        pool.push_global(object())
        assert pool.pop_work(index) is not None
        assert pool.pop_work(index) is not None
        assert pool.pop_work(index) is None
    expected = (1, 1, 1) if metrics_workers else (0, 0, 0)
    assert (metrics.get_remote_schedule(0), metrics.get_global_pull(0), metrics.get_park(0)) == expected
    assert metrics.get_park(3) == 0


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
def test_teardown_releases_every_queued_task_once_and_the_metrics(core, finalised, closed):
    pool = core.NativeWorkerPool(2)
    metrics = core.AtomicMetrics(2)
    metrics_refs = sys.getrefcount(metrics)
    pool.set_metrics(metrics)
    for name in ("popped", "local 1", "local 2", "global 1"):
        pool.push_global(finalised.make(name))
    # Two workers, four queued: the pull moves three and hands out the first.
    taken = pool.pop_work(0)
    pool.push_global(finalised.make("global 2"))
    pool.push_local(0, finalised.make("remote 0"))
    pool.push_local(1, finalised.make("remote 1a"))
    pool.push_local(1, finalised.make("remote 1b"))
    if closed:
        pool.close()
    del taken
    assert finalised.order == ["popped"]
    del pool
    assert finalised.order == [
        "popped",
        "global 1",
        "global 2",
        "remote 0",
        "remote 1a",
        "remote 1b",
        "local 1",
        "local 2",
    ]
    assert sys.getrefcount(metrics) == metrics_refs


def test_popped_task_is_the_callers_reference(core, finalised):
    pool = core.NativeWorkerPool(1)
    pool.push_local(0, finalised.make("task"))
    task = pool.pop_work(0)
    del pool
    assert finalised.order == []
    del task
    assert finalised.order == ["task"]


@pytest.fixture
def fine_switching():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(previous)


def test_threads_racing_close_hand_out_every_accepted_task_exactly_once(core, fine_switching):
    workers, producers, target = 4, 3, 100_000
    pool = core.NativeWorkerPool(workers)
    metrics = core.AtomicMetrics(workers)
    pool.set_metrics(metrics)
    deadline = time.monotonic() + HANG_SECONDS
    accepted = [[] for _ in range(producers)]
    refused = [[] for _ in range(producers)]
    received = [[] for _ in range(workers)]

    def produce(p):
        k = 0
        # Pushes go on until close() refuses one; the cap only guards memory.
        while k < 2_000_000:
            task = (p, k)
            try:
                if k % 3:
                    pool.push_global(task)
                else:
                    pool.push_local(k % workers, task)
            except core.ThreadPoolClosedError as exc:
                refused[p].append((task, exc.args))
                break
            accepted[p].append(task)
            k += 1
        # close() is one call under the interpreter lock: once one push is
        # refused, every later one is.
        for push in (lambda t: pool.push_global(t), lambda t: pool.push_local(p % workers, t)):
            k += 1
            with pytest.raises(core.ThreadPoolClosedError) as info:
                push((p, k))
            refused[p].append(((p, k), info.value.args))

    def work(i):
        got = received[i]
        while True:
            try:
                task = pool.pop_work(i)
            except core.ThreadPoolClosedError as exc:
                assert exc.args == (POOL_DRAINED,)
                return
            if task is None:
                assert time.monotonic() < deadline, f"worker {i} never saw the pool drained"
                time.sleep(0)
            else:
                got.append(task)

    def close_when_busy():
        # By count, not by time: however slow the machine, the close meets
        # producers and workers in full flow.
        try:
            wait_until(lambda: sum(map(len, received)) >= target,
                       f"the workers received {target} tasks")
        finally:
            pool.close()

    def role(i):
        if i < producers:
            produce(i)
        elif i < producers + workers:
            work(i - producers)
        else:
            close_when_busy()

    run_threads(role, producers + workers + 1)

    assert pool.is_drained()
    for i in range(workers):
        with drained_error(core):
            pool.pop_work(i)
    handed_out = [task for got in received for task in got]
    accepted_tasks = [task for tasks in accepted for task in tasks]
    assert len(handed_out) >= target
    assert len(set(handed_out)) == len(handed_out)
    assert sorted(handed_out) == sorted(accepted_tasks)
    # The producers ran into the close: each was refused at least once.
    assert all(refused)
    assert {args for tasks in refused for _, args in tasks} == {(POOL_CLOSED,)}
    assert not set(handed_out) & {task for tasks in refused for task, _ in tasks}
    # Each task entered either a remote queue or a batch pulled from the global queue.
    moved = sum(metrics.get_remote_schedule(i) + metrics.get_global_pull(i) for i in range(workers))
    assert moved == len(handed_out)
