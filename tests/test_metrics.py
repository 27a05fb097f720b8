import pytest

from support import (CAPACITY_OVERFLOW, COUNTERS, MAX_THREADS, U64_MAX, needs_failing_allocations,
                     run_threads)


def snapshot(metrics, size):
    return {(name, i): getattr(metrics, f"get_{name}")(i)
            for name in COUNTERS for i in range(size)}


def update_calls(metrics, index):
    """One call of every update method at `index`."""
    return [
        lambda: metrics.inc_active(index),
        lambda: metrics.dec_active(index),
        lambda: metrics.inc_global_pull(index),
        lambda: metrics.inc_park(index),
        lambda: metrics.set_injection_queue_depth(index, 9),
        lambda: metrics.inc_remote_schedule(index),
    ]


@pytest.fixture
def metrics(core):
    return core.AtomicMetrics(3)


def test_fresh_counters_are_zero(metrics):
    values = snapshot(metrics, 3)
    assert set(values.values()) == {0}
    assert all(type(v) is int for v in values.values())


@pytest.mark.parametrize(("update", "changes"), [
    ("inc_active", {"active": 1}),
    ("dec_active", {"active": U64_MAX, "completed": 1}),
    ("inc_global_pull", {"global_pull": 1}),
    ("inc_park", {"park": 1}),
    ("set_injection_queue_depth", {"injection_queue_depth": 9}),
    ("inc_remote_schedule", {"remote_schedule": 1}),
])
@pytest.mark.parametrize("index", [0, 1, 2])
def test_update_changes_only_its_own_counter_and_index(metrics, update, changes, index):
    args = (index, 9) if update == "set_injection_queue_depth" else (index,)
    assert getattr(metrics, update)(*args) is None
    expected = dict.fromkeys(((name, i) for name in COUNTERS for i in range(3)), 0)
    expected.update({(name, index): value for name, value in changes.items()})
    assert snapshot(metrics, 3) == expected


def test_active_wraps_both_ways_and_each_end_completes(metrics):
    metrics.dec_active(0)
    assert (metrics.get_active(0), metrics.get_completed(0)) == (U64_MAX, 1)
    metrics.inc_active(0)
    assert (metrics.get_active(0), metrics.get_completed(0)) == (0, 1)
    metrics.inc_active(1)
    metrics.inc_active(1)
    metrics.dec_active(1)
    assert (metrics.get_active(1), metrics.get_completed(1)) == (1, 1)


def test_set_injection_queue_depth_stores_rather_than_adds(metrics):
    metrics.set_injection_queue_depth(0, 7)
    metrics.set_injection_queue_depth(0, 3)
    assert metrics.get_injection_queue_depth(0) == 3
    metrics.set_injection_queue_depth(0, U64_MAX)
    assert metrics.get_injection_queue_depth(0) == U64_MAX
    metrics.set_injection_queue_depth(0, 0)
    assert metrics.get_injection_queue_depth(0) == 0


@pytest.mark.parametrize(("size", "index"), [(0, 0), (0, 1), (3, 3), (3, 4), (3, U64_MAX)])
def test_out_of_range_index_is_ignored(core, size, index):
    metrics = core.AtomicMetrics(size)
    for call in update_calls(metrics, index):
        assert call() is None
    assert all(getattr(metrics, f"get_{name}")(index) == 0 for name in COUNTERS)
    assert set(snapshot(metrics, size).values()) <= {0}


def test_last_index_in_range_is_used(core):
    metrics = core.AtomicMetrics(4)
    metrics.inc_park(3)
    assert metrics.get_park(3) == 1


def test_size_above_limit_raises_internal_fault(core, capsys):
    with pytest.raises(BaseException) as info:
        core.AtomicMetrics(MAX_THREADS + 1)
    fault = info.value
    assert type(fault).__bases__ == (BaseException,)
    assert fault.args == (CAPACITY_OVERFLOW,)
    assert capsys.readouterr().err != ""
    with pytest.raises(type(fault)) as again:
        core.AtomicMetrics(U64_MAX)
    assert again.value.args == (CAPACITY_OVERFLOW,)


@needs_failing_allocations
def test_size_at_limit_passes_the_capacity_check(core):
    try:
        core.AtomicMetrics(MAX_THREADS)
    except BaseException as exc:
        assert type(exc) is MemoryError


def test_concurrent_increments_lose_no_update(core):
    metrics = core.AtomicMetrics(2)
    threads, rounds = 4, 20_000

    def work(_):
        for _ in range(rounds):
            metrics.inc_park(1)
            metrics.dec_active(1)

    run_threads(work, threads)
    total = threads * rounds
    assert metrics.get_park(1) == total
    assert metrics.get_completed(1) == total
    assert metrics.get_active(1) == 2**64 - total
    assert metrics.get_park(0) == 0
