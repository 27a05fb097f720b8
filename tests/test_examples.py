"""The examples do what their documentation says, and none of them hangs."""

import asyncio
import gc
import importlib.util
import itertools
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def _load(name):
    spec = importlib.util.spec_from_file_location(f"examples_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


executor = _load("executor")
awg = _load("async_wait_group")
pipeline = _load("pipeline")


def finishes(fn, timeout=5.0):
    """Runs `fn` on a thread and fails if it has not returned within `timeout`."""
    thread = threading.Thread(target=fn, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), f"{fn} still running after {timeout} s"


@pytest.fixture
def make_executor():
    """Executors whose parked workers would sleep far past any test's patience
    unless something wakes them."""
    made = []

    def make(workers=2, **kwargs):
        ex = executor.NativeExecutor(workers, idle_timeout=60, **kwargs)
        made.append(ex)
        return ex

    yield make
    for ex in made:
        finishes(ex.shutdown)


# --- executor ---------------------------------------------------------------

def _divide(a, *, by):
    return divmod(a, by)


def test_results_and_exceptions_reach_their_futures(make_executor):
    ex = make_executor()
    ok = ex.submit(_divide, 17, by=5)
    bad = ex.submit(_divide, 17, by=0)
    assert ok.result(timeout=5) == (3, 2)
    with pytest.raises(ZeroDivisionError):
        bad.result(timeout=5)


@pytest.mark.parametrize("workers, tasks", [(1, 300), (4, 3000)])
def test_shutdown_runs_every_queued_task(make_executor, workers, tasks):
    ex = make_executor(workers)
    futures = [ex.submit(pow, k, 2) for k in range(tasks)]
    finishes(ex.shutdown)
    assert [f.result(timeout=0) for f in futures] == [k * k for k in range(tasks)]
    m = ex.metrics
    assert sum(m.get_completed(i) for i in range(workers)) == tasks
    assert [m.get_active(i) for i in range(workers)] == [0] * workers


def test_shutdown_waits_for_tasks_queued_on_a_busy_worker(make_executor):
    ex = make_executor(2)
    submitted, release = threading.Event(), threading.Event()

    def parent():
        # Children go to this worker's own queue, which no other worker sees.
        children = [ex.submit(pow, k, 2) for k in range(50)]
        submitted.set()
        release.wait(5)
        return children

    family = ex.submit(parent)
    assert submitted.wait(5)
    stopping = threading.Thread(target=ex.shutdown)
    stopping.start()
    time.sleep(0.1)  # the idle worker finds itself closed and drained meanwhile
    release.set()
    stopping.join(5)
    assert [c.result(timeout=0) for c in family.result(timeout=0)] == [k * k for k in range(50)]


def test_parked_workers_wake_for_submit_and_for_shutdown(make_executor):
    ex = make_executor(2)
    time.sleep(0.2)
    assert ex.submit(len, "abc").result(timeout=5) == 3
    time.sleep(0.2)
    finishes(ex.shutdown)


def test_idle_workers_do_not_burn_cpu(make_executor):
    make_executor(4)
    time.sleep(0.1)
    cpu = time.process_time()
    time.sleep(0.5)
    assert time.process_time() - cpu < 0.15


def _submit_children(ex, n):
    me = threading.current_thread().name
    return me, [ex.submit(lambda: threading.current_thread().name) for _ in range(n)]


def test_task_submitted_from_a_worker_runs_on_that_worker(make_executor):
    ex = make_executor(4)
    parent, children = ex.submit(_submit_children, ex, 20).result(timeout=5)
    assert {c.result(timeout=5) for c in children} == {parent}
    index = int(parent.rsplit("-", 1)[1])
    assert ex.metrics.get_remote_schedule(index) == 20


def test_submit_after_shutdown_is_refused(make_executor):
    ex = make_executor()
    finishes(ex.shutdown)
    with pytest.raises(RuntimeError, match="after shutdown"):
        ex.submit(len, "")


def test_cancel_futures_cancels_only_what_is_still_queued(make_executor):
    ex = make_executor(2)
    release = threading.Event()
    started = threading.Semaphore(0)

    def block():
        started.release()
        return release.wait(5)

    running = []
    for _ in range(2):
        # One at a time: a pull takes half the global queue plus one, so a
        # worker would otherwise take both and run them one after the other.
        running.append(ex.submit(block))
        assert started.acquire(timeout=5)
    queued = [ex.submit(len, "x") for _ in range(50)]
    ex.shutdown(wait=False, cancel_futures=True)
    release.set()
    finishes(ex.shutdown)
    assert all(f.result(timeout=0) for f in running)
    assert all(f.cancelled() for f in queued)


# --- wait group -------------------------------------------------------------

def run_async(coro, timeout=5.0):
    """Runs `coro` on a loop of its own thread, in debug mode, which refuses
    calls that are not thread-safe from other threads.  A loop left waiting
    for a wake-up that never comes cannot be cancelled, so the bound is a
    join, not asyncio.timeout."""
    outcome = {}

    def body():
        try:
            outcome["value"] = asyncio.run(coro, debug=True)
        except BaseException as exc:
            outcome["error"] = exc

    finishes(body, timeout)
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def test_wait_returns_only_after_every_job_left_its_block():
    async def main():
        wg = awg.WaitGroup()
        await wg.wait()  # zero: returns at once
        finished = []

        async def job(i):
            async with wg:
                await asyncio.sleep(i / 100)
                finished.append(i)

        jobs = [asyncio.create_task(job(i)) for i in range(5)]
        await asyncio.sleep(0)
        await wg.wait()
        assert sorted(finished) == list(range(5))
        await asyncio.gather(*jobs)

    run_async(main())


@pytest.fixture
def captured_futures(monkeypatch):
    """The futures that WaitGroup.wait creates, in order."""
    futures = []

    async def start(coro_fn):
        loop = asyncio.get_running_loop()
        create = loop.create_future

        def capture():
            fut = create()
            futures.append(fut)
            return fut

        monkeypatch.setattr(loop, "create_future", capture)
        return await coro_fn()

    return futures, start


def test_cancelled_waiter_is_withdrawn_and_released(captured_futures):
    futures, start = captured_futures

    async def main():
        wg = awg.WaitGroup()
        wg.add(1)
        waiter = asyncio.create_task(wg.wait())
        await asyncio.sleep(0)
        waiter.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiter
        return wg

    wg = run_async(start(main))
    gone = weakref.ref(futures.pop())
    gc.collect()
    assert gone() is None, "the wait group still holds the cancelled waiter"
    wg.done()


def test_hand_over_skips_a_future_cancelled_before_withdrawal():
    async def main():
        wg = awg.WaitGroup()
        wg.add(1)
        cancelled = asyncio.create_task(wg.wait())
        woken = asyncio.create_task(wg.wait())
        await asyncio.sleep(0)
        cancelled.cancel()  # its future is cancelled now; withdrawal runs later
        wg.done()
        await woken
        with pytest.raises(asyncio.CancelledError):
            await cancelled

    run_async(main())


def _done_from_plain_thread(wg):
    wg.done()


def _done_from_other_loop(wg):
    async def done():
        wg.done()

    asyncio.run(done())


@pytest.mark.parametrize("done_on", [_done_from_plain_thread, _done_from_other_loop])
def test_done_on_another_thread_wakes_the_waiting_loop(done_on):
    async def main():
        wg = awg.WaitGroup()
        wg.add(1)
        waiter = asyncio.create_task(wg.wait())
        await asyncio.sleep(0)
        thread = threading.Thread(target=done_on, args=(wg,))
        thread.start()
        await waiter
        thread.join()

    run_async(main())


# --- pipeline ---------------------------------------------------------------

def _pair(x):
    return (x, x)


def _first(pair):
    return pair[0]


@pytest.fixture
def no_stray_threads():
    """Fails the test if a thread it started outlives it by more than 2 s."""
    before = set(threading.enumerate())
    yield
    deadline = time.monotonic() + 2
    for t in set(threading.enumerate()) - before:
        t.join(max(0.0, deadline - time.monotonic()))
    assert [t.name for t in set(threading.enumerate()) - before if t.is_alive()] == []


@pytest.mark.parametrize("maxsize", [1, 64])
def test_items_pass_in_order_through_every_stage(no_stray_threads, maxsize):
    items = [None if k % 3 == 0 else k for k in range(2000)]
    out, stages = pipeline.run_pipeline(items, [_pair, _first, lambda x: x], maxsize=maxsize,
                                        timeout=5)
    assert out == items
    assert [s.items for s in stages] == [len(items)] * 3


def _fail_at_500(k):
    if k == 500:
        raise ValueError("bad item")
    return k


def test_failing_stage_stops_an_endless_pipeline_and_raises_its_error(no_stray_threads):
    def run():
        # The stall timeout is long: the shutdown must come from closed
        # channels, not from stages giving up.
        with pytest.raises(ValueError, match="bad item"):
            pipeline.run_pipeline(itertools.count(), [_pair, _first, _fail_at_500, str],
                                  maxsize=8, timeout=30)

    finishes(run)


def _full_channel(core):
    ch = core.FastChannel(1)
    ch.try_send("x")
    return ch


def _closed_channel(core):
    ch = core.FastChannel(0)
    ch.close()
    return ch


@pytest.mark.parametrize("make, call, error", [
    (_full_channel, lambda ch: pipeline.send(ch, "y", timeout=0.05), pipeline.Stalled),
    (_closed_channel, lambda ch: pipeline.send(ch, "y", timeout=0.05), pipeline.DownstreamClosed),
    (lambda core: core.FastChannel(0), lambda ch: next(pipeline.receive(ch, timeout=0.05)),
     pipeline.Stalled),
    (_closed_channel, lambda ch: next(pipeline.receive(ch, timeout=0.05)), StopIteration),
])
def test_channel_helpers_give_up_loudly(core, make, call, error):
    with pytest.raises(error):
        call(make(core))


def test_stalled_stage_fails_the_pipeline(no_stray_threads):
    def run():
        with pytest.raises(pipeline.Stalled):
            pipeline.run_pipeline(range(10), [lambda k: time.sleep(0.5) or k], timeout=0.1)

    finishes(run)


# --- scripts ----------------------------------------------------------------

@pytest.mark.parametrize("script, args, expected", [
    ("executor.py", [], ["worker  completed"]),
    ("pipeline.py", [], ["stage-2-len: 10000 items"]),
    ("async_wait_group.py", [], ["10 waiters woken after 100 jobs"]),
    ("demo.py", ["--tasks", "3000", "--items", "500", "--waiters", "200", "--deadline", "60"],
     ["executor:   3000 tasks on 4 workers", "pipeline:   500 items through 3 stages",
      "wait group: 200 waiters, 180 woken by 100 jobs", "total:"]),
])
def test_script_runs(script, args, expected):
    result = subprocess.run([sys.executable, str(EXAMPLES / script), *args],
                            capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, result.stdout + result.stderr
    for line in expected:
        assert line in result.stdout
