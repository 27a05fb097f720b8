"""The examples do what their documentation says, side by side with the
standard library where there is a peer, and none of them hangs.

Nothing here is timed, so that a loaded or slow machine gives the same
answers: tasks that must run at once meet at a barrier that only tasks
running at once can pass, a thread that sleeps is one whose count of
context switches the kernel leaves alone, and a bound on time (HANG_SECONDS)
only ends a test that hangs."""

import asyncio
import concurrent.futures
import gc
import importlib.util
import itertools
import queue
import re
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from quorvel import _quorvel_core as core
from support import HANG_SECONDS, wait_until

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def _load(name):
    spec = importlib.util.spec_from_file_location(f"examples_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


executor = _load("executor")
awg = _load("async_wait_group")
pipeline = _load("pipeline")
NativeExecutor = executor.NativeExecutor
EXECUTORS = pytest.mark.parametrize("make", [ThreadPoolExecutor, NativeExecutor],
                                    ids=["stdlib", "native"])


def finishes(fn):
    """Runs `fn` on a thread and fails if it hangs."""
    thread = threading.Thread(target=fn, daemon=True)
    thread.start()
    thread.join(HANG_SECONDS)
    assert not thread.is_alive(), f"{fn} still running after {HANG_SECONDS} s"


@pytest.fixture
def make_executor():
    made = []

    def make(workers=2, cls=NativeExecutor, **kwargs):
        ex = cls(workers, **kwargs)
        made.append(ex)
        return ex

    yield make
    for ex in made:
        finishes(ex.shutdown)


# --- threads as the kernel sees them -----------------------------------------

TASKS = Path("/proc/self/task")
needs_thread_states = pytest.mark.skipif(
    not TASKS.is_dir(), reason="reads each thread's state and context switches from /proc")


def _kernel_view(thread):
    """(state, context switches so far) of one of this process's threads."""
    task = TASKS / str(thread.native_id)
    # The name in parentheses may hold spaces; the state follows it.
    state = (task / "stat").read_text().rsplit(")", 1)[1].split()[0]
    switches = sum(int(line.split()[1]) for line in (task / "status").read_text().splitlines()
                   if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
    return state, switches


def asleep(threads):
    """Returns, with their switch counts, once every thread of `threads` has
    slept through a look of 20 ms without being woken.  A thread on its way
    to sleep is running, or waits for the interpreter lock, which the
    interpreter wakes every few milliseconds; a thread woken in the look has
    switched; a thread that polls more often than that never passes."""
    deadline = time.monotonic() + HANG_SECONDS
    while True:
        before = [_kernel_view(t) for t in threads]
        time.sleep(0.02)
        after = [_kernel_view(t) for t in threads]
        if before == after and all(state == "S" for state, _ in after):
            return [switches for _, switches in after]
        assert time.monotonic() < deadline, f"threads never all asleep: {after}"


def wakeups(threads, seconds=0.3):
    """How often each thread of `threads`, once asleep, wakes up in `seconds`."""
    start = asleep(threads)
    time.sleep(seconds)
    return [_kernel_view(t)[1] - n for t, n in zip(threads, start)]


def _meet(barrier):
    """A task that ends only once `barrier.parties` tasks run at the same time."""
    barrier.wait(HANG_SECONDS)
    return threading.current_thread()


# --- executor ---------------------------------------------------------------

def _divide(a, *, by):
    return divmod(a, by)


def test_results_and_exceptions_reach_real_futures(make_executor):
    ex = make_executor()
    ok = ex.submit(_divide, 17, by=5)
    bad = ex.submit(_divide, 17, by=0)
    assert isinstance(ok, concurrent.futures.Future)
    assert ok.result(timeout=HANG_SECONDS) == (3, 2)
    with pytest.raises(ZeroDivisionError):
        bad.result(timeout=HANG_SECONDS)


def test_wait_as_completed_callbacks_and_timeouts_work_on_its_futures(make_executor):
    ex = make_executor(4)
    release = threading.Event()
    slow = ex.submit(release.wait, HANG_SECONDS)
    with pytest.raises(TimeoutError):
        slow.result(timeout=0.05)  # it runs until released
    fast = [ex.submit(pow, k, 2) for k in range(20)]
    called = []
    fast[0].add_done_callback(called.append)
    done, pending = concurrent.futures.wait([slow, *fast], timeout=HANG_SECONDS,
                                            return_when=concurrent.futures.FIRST_COMPLETED)
    assert done and slow in pending
    assert sorted(f.result() for f in
                  concurrent.futures.as_completed(fast, timeout=HANG_SECONDS)) == \
        [k * k for k in range(20)]
    waiting = ThreadPoolExecutor(3)  # several threads wait on one future's condition
    results = [waiting.submit(slow.result, HANG_SECONDS) for _ in range(3)]
    wait_until(lambda: len(slow._condition._waiters) == 3, "three threads wait on the future")
    release.set()
    assert [r.result(timeout=HANG_SECONDS) for r in results] == [True] * 3
    waiting.shutdown()
    assert concurrent.futures.wait([slow], timeout=HANG_SECONDS).not_done == set()
    assert called == [fast[0]]


@pytest.mark.parametrize("workers, tasks", [(1, 300), (4, 3000)])
def test_shutdown_runs_every_queued_task(make_executor, workers, tasks):
    ex = make_executor(workers)
    futures = [ex.submit(pow, k, 2) for k in range(tasks)]
    finishes(ex.shutdown)
    assert [f.result(timeout=0) for f in futures] == [k * k for k in range(tasks)]
    m = ex.metrics
    assert sum(m.get_completed(i) for i in range(workers)) == tasks
    assert [m.get_active(i) for i in range(workers)] == [0] * workers


def _nested(ex):
    return ex.submit(pow, 3, 2).result(timeout=HANG_SECONDS)


def _blocked_by_a_later_task(ex, workers):
    """Keeps every worker busy while a task that waits for the next one, that
    next one and some more are queued, then lets the workers go: whichever
    worker pulls the waiting task also pulls the task it waits for."""
    gate, ready = threading.Event(), threading.Event()
    blockers = [ex.submit(gate.wait, HANG_SECONDS) for _ in range(workers)]
    waiter = ex.submit(ready.wait, HANG_SECONDS)
    setter = ex.submit(ready.set)
    fillers = [ex.submit(pow, k, 2) for k in range(4 * workers)]
    gate.set()
    assert all(f.result(timeout=HANG_SECONDS) for f in blockers)
    assert waiter.result(timeout=HANG_SECONDS), "the waiting task timed out: its partner never ran"
    setter.result(timeout=0)
    return [f.result(timeout=HANG_SECONDS) for f in fillers]


@EXECUTORS
@pytest.mark.parametrize("case", ["nested submit and wait", "partner queued behind"])
def test_a_task_waiting_for_another_task_does_not_deadlock(make_executor, make, case):
    ex = make_executor(2, cls=make)
    if case == "nested submit and wait":
        assert ex.submit(_nested, ex).result(timeout=HANG_SECONDS) == 9
    else:
        assert _blocked_by_a_later_task(ex, 2) == [k * k for k in range(8)]


START_ORDER_CASES = pytest.mark.parametrize("case", ["slow initializer", "busy workers"])


def _queued_while_held(make_executor, make, workers, case, submit_all):
    """Holds the workers of a new executor (in their initializer, or on
    tasks that wait) while `submit_all(ex)` queues the test's tasks, then
    lets them go; returns what `submit_all` returned."""
    gate = threading.Event()
    if case == "slow initializer":
        ex = make_executor(workers, cls=make, initializer=gate.wait, initargs=(HANG_SECONDS,))
        held = []
    else:
        ex = make_executor(workers, cls=make)
        held = [ex.submit(gate.wait, HANG_SECONDS) for _ in range(workers)]
    queued = submit_all(ex)
    gate.set()
    assert all(f.result(timeout=HANG_SECONDS) for f in held)
    return queued


@EXECUTORS
@START_ORDER_CASES
@pytest.mark.parametrize("workers", [2, 4])
def test_a_latch_released_by_the_second_task_releases_every_waiter(make_executor, make, case,
                                                                   workers):
    """One task waits on a latch, the next sets it, twenty more wait on it:
    each waiting task holds a worker, so only an executor that starts tasks
    in the order they came lets the setter run before the waiters fill every
    worker."""
    ready = threading.Event()

    def submit_all(ex):
        first = ex.submit(ready.wait, HANG_SECONDS)
        setter = ex.submit(ready.set)
        return [first, setter] + [ex.submit(ready.wait, HANG_SECONDS) for _ in range(20)]

    futures = _queued_while_held(make_executor, make, workers, case, submit_all)
    done, _ = concurrent.futures.wait(futures, timeout=HANG_SECONDS)
    assert len(done) == len(futures)
    waited_in_vain = [k for k, f in enumerate(futures) if f.result() is False]
    assert waited_in_vain == [], "tasks that waited for the latch until their bound"


@EXECUTORS
@START_ORDER_CASES
@pytest.mark.parametrize("workers", [2, 4])
def test_no_task_starts_before_an_older_one_while_a_worker_is_free(make_executor, make, case,
                                                                   workers):
    """Two tasks that block, then 1 000 quick ones that wait until the second
    blocker has started.  Taken in order, the second blocker goes to a free
    worker before any quick task does, so no quick task waits for it in
    vain; a quick task taken first holds its worker while the second blocker
    waits behind the first."""
    release, second_started = threading.Event(), threading.Event()
    waited_in_vain = []

    def blocker(started):
        if started is not None:
            started.set()
        return release.wait(HANG_SECONDS)

    def quick(k):
        # After one bound has run out, the rest record the fault at once.
        if waited_in_vain or not second_started.wait(HANG_SECONDS):
            waited_in_vain.append(k)

    def submit_all(ex):
        blockers = [ex.submit(blocker, None), ex.submit(blocker, second_started)]
        return blockers, [ex.submit(quick, k) for k in range(1_000)]

    blockers, quicks = _queued_while_held(make_executor, make, workers, case, submit_all)
    assert second_started.wait(HANG_SECONDS), "the second blocker never started"
    release.set()
    done, _ = concurrent.futures.wait(blockers + quicks, timeout=HANG_SECONDS)
    assert len(done) == len(blockers) + len(quicks)
    assert all(f.result() for f in blockers)
    assert waited_in_vain == [], f"{len(waited_in_vain)} quick tasks started before the second blocker"


def test_the_executor_counts_its_queued_and_running_tasks(make_executor):
    ex = make_executor(2)
    gate, running = threading.Event(), threading.Barrier(3)
    held = [ex.submit(lambda: (running.wait(HANG_SECONDS), gate.wait(HANG_SECONDS))[1])
            for _ in range(2)]
    running.wait(HANG_SECONDS)  # both tasks run: nothing is left to take
    assert (ex.queued_tasks(), ex.running_tasks()) == (0, 2)
    queued = [ex.submit(pow, k, 2) for k in range(5)]
    # A cancelled task stays queued until a worker takes it out, as in
    # ThreadPoolExecutor's queue.
    assert queued[0].cancel()
    assert (ex.queued_tasks(), ex.running_tasks()) == (5, 2)
    gate.set()
    assert all(f.result(timeout=HANG_SECONDS) for f in held)
    assert [f.result(timeout=HANG_SECONDS) for f in queued[1:]] == [1, 4, 9, 16]
    wait_until(lambda: ex.running_tasks() == 0, "the workers finish")
    assert ex.queued_tasks() == 0
    finishes(ex.shutdown)
    with pytest.raises(RuntimeError):
        ex.submit(pow, 2, 2)
    assert ex.queued_tasks() == 0, "a refused submit counts as queued"


def _fan_out(ex, barrier, children):
    # The parent waits for its children: the other workers run them.
    return {f.result(timeout=HANG_SECONDS) for f in
            [ex.submit(_meet, barrier) for _ in range(children)]}


@EXECUTORS
@pytest.mark.parametrize("case", ["fanned out by a waiting parent", "queued, then shut down"])
def test_every_free_worker_runs_a_task_at_the_same_time(make_executor, make, case):
    """Tasks on 4 workers that end only in groups as large as the free
    workers: 3 beside a parent waiting for them, 4 while shutdown drains the
    queue.  An executor that leaves a worker unstarted or idle while tasks
    wait never fills a group."""
    ex = make_executor(4, cls=make)
    if case == "fanned out by a waiting parent":
        barrier = threading.Barrier(3)
        threads = ex.submit(_fan_out, ex, barrier, 2 * barrier.parties).result(HANG_SECONDS)
    else:
        barrier = threading.Barrier(4)
        futures = [ex.submit(_meet, barrier) for _ in range(2 * barrier.parties)]
        finishes(ex.shutdown)
        threads = {f.result(timeout=0) for f in futures}
    assert len(threads) == barrier.parties


def test_submit_wakes_a_parked_worker_and_shutdown_ends_it(make_executor):
    ex = make_executor(2)
    for text in ("abc", "abcd"):
        assert ex.submit(len, text).result(timeout=HANG_SECONDS) == len(text)
        wait_until(lambda: ex._workers.sleepers == 1, "the worker parks")
    # The second submit found the first worker parked: it woke that one
    # instead of starting another.
    assert len(ex._threads) == 1
    finishes(ex.shutdown)


def _start_idle(ex, workers):
    """Makes the executor start `workers` threads, then waits until they all sleep."""
    gate = threading.Event()
    futures = [ex.submit(gate.wait, HANG_SECONDS) for _ in range(workers)]
    gate.set()
    concurrent.futures.wait(futures, timeout=HANG_SECONDS)
    asleep(list(ex._threads))


@needs_thread_states
def test_idle_workers_sleep_without_waking_up(make_executor):
    ex = make_executor(4)
    _start_idle(ex, 4)
    parks = [ex.metrics.get_park(i) for i in range(4)]
    assert wakeups(list(ex._threads)) == [0] * 4
    # Every wake-up of an idle worker would look at the pool and count a park.
    assert [ex.metrics.get_park(i) for i in range(4)] == parks


@needs_thread_states
@EXECUTORS
def test_dropped_executor_stops_its_threads(make):
    threads = []
    for k in range(5):
        ex = make(2, thread_name_prefix=f"dropped-{k}")
        _start_idle(ex, 2)
        threads += [t for t in threading.enumerate() if t.name.startswith(f"dropped-{k}_")]
        del ex
    gc.collect()
    assert len(threads) == 10
    for t in threads:
        t.join(HANG_SECONDS)
    assert [t.name for t in threads if t.is_alive()] == []


# The workers record what they ran; only the main thread prints, once they
# have all been joined.
EXIT_SCRIPT = """
import atexit, sys, time
sys.path.insert(0, {examples!r})
import concurrent.futures.thread
from concurrent.futures import ThreadPoolExecutor
import executor
from executor import NativeExecutor

ran = []

def exiting():
    if {cls} is NativeExecutor:
        return executor._exiting
    return concurrent.futures.thread._shutdown

def task(k):
    # Held until the exit has begun: the two tasks behind these are still
    # queued when the exit closes the executor.
    while not exiting():
        time.sleep(0.001)
    ran.append(k)

@atexit.register
def submit_late():
    print("ran", *ran)
    for late in (unused, {cls}(2)):
        try:
            late.submit(print, "lost")
        except RuntimeError as exc:
            print(exc)

ex, unused = {cls}(2), {cls}(2)
for k in range(4):
    ex.submit(task, k)
"""


@EXECUTORS
def test_interpreter_exit_runs_what_was_queued_and_refuses_what_comes_later(make):
    script = EXIT_SCRIPT.format(examples=str(EXAMPLES), cls=make.__name__)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=HANG_SECONDS)
    assert result.returncode == 0, result.stderr
    ran, *refusals = result.stdout.splitlines()
    # Each queued task once, in whatever order the workers finished them.
    assert sorted(ran.split()) == ["0", "1", "2", "3", "ran"]
    # So do an executor that never ran a task and one made during the exit.
    assert refusals == ["cannot schedule new futures after interpreter shutdown"] * 2


def _installed(name):
    try:
        return importlib.util.find_spec(name) is not None
    except ImportError:  # a parent package is missing
        return False


@pytest.mark.skipif(not _installed("test.test_concurrent_futures"),
                    reason="CPython's test package is not installed "
                           "(Debian: libpython3.14-testsuite): its thread-pool tests cannot run")
def test_cpython_thread_pool_tests_pass_on_it():
    result = subprocess.run([sys.executable, str(Path(__file__).parent / "cpython_thread_pool.py")],
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr


@EXECUTORS
def test_attributes_that_users_read(make):
    ex = make(3)
    assert isinstance(ex, ThreadPoolExecutor)
    assert (ex._max_workers, ex._threads, ex._broken, ex._shutdown) == (3, set(), False, False)
    assert re.fullmatch(r"ThreadPoolExecutor-\d+", ex._thread_name_prefix)
    future = ex.submit(threading.current_thread)
    thread = future.result(timeout=HANG_SECONDS)
    assert ex._threads == {thread}
    assert thread.name == f"{ex._thread_name_prefix}_0"
    assert re.fullmatch(r"<Future at 0x[0-9a-f]+ state=finished returned \w+>", repr(future))
    with pytest.raises(concurrent.futures.InvalidStateError, match=r"FINISHED: <Future at"):
        future.set_result(None)
    ex.shutdown()
    assert ex._shutdown


def test_asyncio_runs_to_thread_on_it_as_the_default_executor():
    ex = NativeExecutor(2, thread_name_prefix="loop-default")

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_default_executor(ex)
        name = await asyncio.to_thread(lambda: threading.current_thread().name)
        return name, await loop.run_in_executor(None, pow, 2, 10)

    assert run_async(main()) == ("loop-default_0", 1024)
    # asyncio.run shut the default executor down and joined its threads.
    assert ex._shutdown and [t for t in ex._threads if t.is_alive()] == []


@EXECUTORS
def test_constructor_matches_the_standard_executor(make):
    assert NativeExecutor()._max_workers == ThreadPoolExecutor()._max_workers
    with pytest.raises(ValueError):
        make(0)
    with pytest.raises(TypeError):
        make(2, initializer=42)
    seen = []
    ex = make(2, thread_name_prefix="named", initializer=seen.append, initargs=("init",))
    both = threading.Barrier(2)
    names = {f.result(timeout=HANG_SECONDS).name for f in
             [ex.submit(_meet, both) for _ in range(4)]}
    ex.shutdown()
    assert names == {"named_0", "named_1"}
    assert seen == ["init", "init"]


def _fail():
    raise OSError("no resource for this thread")


@EXECUTORS
def test_failing_initializer_breaks_the_pool(make, caplog):
    ex = make(2, initializer=_fail)
    first = ex.submit(pow, 2, 2)
    with pytest.raises(concurrent.futures.thread.BrokenThreadPool):
        first.result(timeout=HANG_SECONDS)
    with pytest.raises(concurrent.futures.thread.BrokenThreadPool):
        ex.submit(pow, 2, 2)
    finishes(ex.shutdown)
    assert "Exception in initializer" in caplog.text


@EXECUTORS
def test_submit_after_shutdown_is_refused(make):
    ex = make(2)
    ex.submit(len, "").result(timeout=HANG_SECONDS)
    finishes(ex.shutdown)
    with pytest.raises(RuntimeError, match="cannot schedule new futures after shutdown"):
        ex.submit(len, "")


@EXECUTORS
def test_cancel_futures_cancels_only_what_is_still_queued(make_executor, make):
    ex = make_executor(2, cls=make)
    release = threading.Event()
    started = threading.Semaphore(0)

    def block():
        started.release()
        return release.wait(HANG_SECONDS)

    running = []
    for _ in range(2):
        running.append(ex.submit(block))
        assert started.acquire(timeout=HANG_SECONDS)
    queued = [ex.submit(len, "x") for _ in range(50)]
    ex.shutdown(wait=False, cancel_futures=True)
    release.set()
    finishes(ex.shutdown)
    assert all(f.result(timeout=0) for f in running)
    assert all(f.cancelled() for f in queued)


# --- wait group -------------------------------------------------------------

def run_async(coro):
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

    finishes(body)
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def test_docstring_example_waits_for_every_job():
    lines = awg.__doc__.split("\n\n")[1]
    body = textwrap.indent(textwrap.dedent(lines), "    ")
    namespace = {"asyncio": asyncio, "WaitGroup": awg.WaitGroup}
    exec(f"async def example():\n{body}\n    return tasks\n", namespace)

    async def main():
        tasks = await namespace["example"]()
        return sum(t.done() for t in tasks), len(tasks)

    assert run_async(main()) == (10, 10)


def test_a_job_ends_however_it_ends_and_keeps_its_exception():
    async def main():
        wg = awg.WaitGroup()
        await wg.wait()  # zero: returns at once

        hanging = asyncio.Event()

        async def job(outcome):
            await asyncio.sleep(0)
            if outcome == "raise":
                raise ValueError("job failed")
            if outcome == "hang":
                hanging.set()
                await asyncio.Event().wait()  # only a cancellation ends it
            return outcome

        ok, bad, hung = (wg.create_task(job(o)) for o in ("ok", "raise", "hang"))
        await hanging.wait()
        hung.cancel()
        await wg.wait()  # raises nothing of the jobs'
        assert ok.result() == "ok"
        assert isinstance(bad.exception(), ValueError)
        assert hung.cancelled()

    run_async(main())


def test_timeout_around_wait_leaves_the_jobs_running():
    async def main():
        wg = awg.WaitGroup()
        release = asyncio.Event()
        jobs = [wg.create_task(release.wait()) for _ in range(3)]
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.02):
                await wg.wait()
        assert not any(j.done() for j in jobs)
        later = asyncio.create_task(wg.wait())
        await asyncio.sleep(0)  # its first step registers it, or returns at once
        assert not later.done(), "the jobs no longer count"
        release.set()
        await later
        assert all(j.result() for j in jobs)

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
    """Fails the test if a thread it started does not end after it."""
    before = set(threading.enumerate())
    yield
    deadline = time.monotonic() + HANG_SECONDS
    for t in set(threading.enumerate()) - before:
        t.join(max(0.0, deadline - time.monotonic()))
    assert [t.name for t in set(threading.enumerate()) - before if t.is_alive()] == []


@pytest.mark.parametrize("maxsize", [1, 64])
def test_items_pass_in_order_through_every_stage(no_stray_threads, maxsize):
    items = [None if k % 3 == 0 else k for k in range(2000)]
    out, stages = pipeline.run_pipeline(items, [_pair, _first, lambda x: x], maxsize=maxsize,
                                        timeout=HANG_SECONDS)
    assert out == items
    assert [s.items for s in stages] == [len(items)] * 3


def _fail_at_500(k):
    if k == 500:
        raise ValueError("bad item")
    return k


def test_failing_stage_stops_an_endless_pipeline_and_raises_its_error(no_stray_threads):
    def run():
        # No stall timeout: the shutdown can only come from closed channels.
        with pytest.raises(ValueError, match="bad item"):
            pipeline.run_pipeline(itertools.count(), [_pair, _first, _fail_at_500, str],
                                  maxsize=8, timeout=None)

    finishes(run)


def _full_channel():
    ch = pipeline.Channel(1)
    ch.send("x", timeout=HANG_SECONDS)
    return ch


def _closed_channel():
    ch = pipeline.Channel(1)
    ch.close()
    return ch


@pytest.mark.parametrize("make, call, error", [
    (_full_channel, lambda ch: ch.send("y", timeout=0.05), pipeline.Stalled),
    (_closed_channel, lambda ch: ch.send("y", timeout=0.05), pipeline.DownstreamClosed),
    (lambda: pipeline.Channel(1), lambda ch: next(ch.receive(timeout=0.05)), pipeline.Stalled),
    (lambda: pipeline.Channel(1), lambda ch: ch.receive_one(timeout=0.05), pipeline.Stalled),
    # The iterator just ends; a single receive says why it has nothing.
    (_closed_channel, lambda ch: next(ch.receive(timeout=0.05)), StopIteration),
    (_closed_channel, lambda ch: ch.receive_one(timeout=0.05), pipeline.Closed),
])
def test_channel_ends_give_up_loudly(make, call, error):
    with pytest.raises(error) as info:
        call(make())
    if info.type is not StopIteration:
        assert str(info.value), f"{info.type.__name__} without a message"


class _RenamedErrors:
    """A channel core whose errors carry some other text than FastChannel's."""

    def __init__(self, closed):
        self.closed = closed

    def is_closed(self):
        return self.closed

    def try_recv(self):
        raise RuntimeError("some other wording")

    def try_send(self, item):
        raise RuntimeError("some other wording")


@pytest.mark.parametrize("closed, receive_raises, receive_one_raises, send_raises", [
    (True, StopIteration, pipeline.Closed, pipeline.DownstreamClosed),
    (False, RuntimeError, RuntimeError, RuntimeError),
])
def test_closed_channel_is_told_by_its_state_not_its_message(closed, receive_raises,
                                                              receive_one_raises, send_raises):
    ch = pipeline.Channel(1)
    ch.raw = _RenamedErrors(closed)
    with pytest.raises(receive_raises):
        next(ch.receive(timeout=HANG_SECONDS))
    with pytest.raises(receive_one_raises):
        ch.receive_one(timeout=HANG_SECONDS)
    with pytest.raises(send_raises):
        ch.send("x", timeout=HANG_SECONDS)


def test_blocked_sender_resumes_when_a_receiver_makes_room():
    ch = _full_channel()
    waits = []
    sender = threading.Thread(target=lambda: waits.append(ch.send("y", timeout=HANG_SECONDS)))
    sender.start()
    # Counted under the channel's lock, which the sender holds until it
    # waits: a receive that sees the count notifies a sender already waiting.
    wait_until(lambda: ch._senders == 1, "the sender waits")
    received = ch.receive(timeout=HANG_SECONDS)
    assert [next(received), next(received)] == ["x", "y"]
    sender.join(HANG_SECONDS)
    assert waits == [1]


class _QueueAsChannel:
    """queue.Queue under Channel's names: the peer the Channel runs beside."""

    def __init__(self, maxsize=0):
        self.q = queue.Queue(maxsize)

    def send(self, item, timeout=None):
        self.q.put(item, timeout=timeout)

    def receive_one(self, timeout=None):
        return self.q.get(timeout=timeout)

    def qsize(self):
        return self.q.qsize()

    def close(self):
        self.q.shutdown()

    def is_closed(self):
        return self.q.is_shutdown

    def waiting(self, side):
        return len((self.q.not_empty if side == "receive" else self.q.not_full)._waiters)


class _AsyncQueueAsChannel:
    """asyncio.Queue under Channel's names: the peer of a Channel's tasks."""

    def __init__(self, maxsize=0):
        self.q = asyncio.Queue(maxsize)

    async def send_async(self, item):
        await self.q.put(item)

    async def receive_async(self):
        return await self.q.get()

    def send(self, item, timeout):
        assert timeout == 0, "a loop never waits for its own queue"
        self.q.put_nowait(item)

    def receive_one(self, timeout):
        assert timeout == 0, "a loop never waits for its own queue"
        return self.q.get_nowait()

    def qsize(self):
        return self.q.qsize()

    def close(self):
        self.q.shutdown()

    def waiting(self, side):
        return len(self.q._getters if side == "receive" else self.q._putters)


class _Channel(pipeline.Channel):
    def waiting(self, side):
        return self._receivers if side == "receive" else self._senders


CHANNEL_PEERS = pytest.mark.parametrize("make", [_QueueAsChannel, _Channel],
                                        ids=["queue.Queue", "Channel"])


@CHANNEL_PEERS
@pytest.mark.parametrize("maxsize", [0, 4])
def test_a_closed_channel_drains_in_order_then_raises_shut_down(make, maxsize):
    items = [None, 1, "a", None]
    ch = make(maxsize)
    for k, item in enumerate(items):
        ch.send(item)
        assert ch.qsize() == k + 1
    assert not ch.is_closed()
    ch.close()
    assert ch.is_closed()
    with pytest.raises(queue.ShutDown):
        ch.send("late")
    assert [ch.receive_one() for _ in items] == items
    assert ch.qsize() == 0
    for _ in range(2):  # it stays that way, and never ends in StopIteration
        with pytest.raises(queue.ShutDown):
            ch.receive_one()


CLOSED = "closed"  # what a table below gives for a queue.ShutDown or asyncio.QueueShutDown


def _drain(ch):
    """Closes `ch` and receives until it says it is closed and drained."""
    ch.close()
    items = []
    while True:
        try:
            items.append(ch.receive_one(timeout=0))
        except (queue.ShutDown, asyncio.QueueShutDown):
            return items


# A waiting end (a receive of an empty channel of 1, a send of "y" into a full
# one holding "x"), what the other side does, what the waiting call gave (its
# item, "sent", CLOSED) and what is left to receive after it.
WAKE_CASES = pytest.mark.parametrize("side, wake, waiter_got, left", [
    ("receive", "send", "y", []),
    ("receive", "close", CLOSED, []),
    ("send", "receive", "sent", ["y"]),
    ("send", "close", CLOSED, ["x"]),
])


def _wake(ch, wake):
    if wake == "close":
        ch.close()
    elif wake == "send":
        ch.send("y", timeout=0)
    else:
        assert ch.receive_one(timeout=0) == "x"


@CHANNEL_PEERS
@WAKE_CASES
def test_an_end_waiting_without_a_timeout_wakes_on_the_other_side(make, side, wake,
                                                                  waiter_got, left):
    ch = make(1)
    if side == "send":
        ch.send("x")
    got = []

    def wait():
        try:
            if side == "receive":
                got.append(ch.receive_one())
            else:
                ch.send("y")
                got.append("sent")
        except queue.ShutDown:
            got.append(CLOSED)

    thread = threading.Thread(target=wait, daemon=True)
    thread.start()
    try:
        wait_until(lambda: ch.waiting(side) == 1, f"the {side} waits")
        _wake(ch, wake)
        thread.join(HANG_SECONDS)
        assert not thread.is_alive(), f"a waiting {side} did not wake on {wake}"
    finally:
        ch.close()
    assert (got, _drain(ch)) == ([waiter_got], left)


@pytest.mark.parametrize("make, waker", [(_AsyncQueueAsChannel, "loop"), (_Channel, "loop"),
                                         (_Channel, "thread")],
                         ids=["asyncio.Queue", "Channel-from-its-loop", "Channel-from-a-thread"])
@WAKE_CASES
def test_a_task_waiting_without_a_timeout_wakes_on_the_other_side(make, waker, side, wake,
                                                                  waiter_got, left):
    async def wait(ch):
        try:
            if side == "receive":
                return await ch.receive_async()
            await ch.send_async("y")
            return "sent"
        except asyncio.QueueShutDown:
            return CLOSED

    async def main():
        ch = make(1)
        if side == "send":
            await ch.send_async("x")
        task = asyncio.create_task(wait(ch))
        await asyncio.sleep(0)  # the task runs up to its wait
        assert ch.waiting(side) == 1
        if waker == "loop":
            _wake(ch, wake)
        else:
            await asyncio.to_thread(_wake, ch, wake)
        return await task, _drain(ch)

    assert run_async(main()) == (waiter_got, left)


@pytest.mark.parametrize("make, when", [(_AsyncQueueAsChannel, "after"), (_Channel, "after"),
                                        (_Channel, "before")],
                         ids=["asyncio.Queue", "Channel", "Channel-woken-from-a-thread"])
def test_a_receiving_task_cancelled_once_woken_hands_the_item_on(make, when):
    async def main():
        ch = make(1)
        first = asyncio.create_task(ch.receive_async())
        second = asyncio.create_task(ch.receive_async())
        await asyncio.sleep(0)
        assert ch.waiting("receive") == 2
        if when == "after":
            ch.send("x", timeout=0)  # wakes the first, which has not run yet
            first.cancel()
        else:
            first.cancel()
            # The loop is held until the send is over, so its wake-up finds
            # the first task cancelled and not yet gone from the waiters.
            sender = threading.Thread(target=ch.send, args=("x", 0))
            sender.start()
            sender.join()
        got = await second
        with pytest.raises(asyncio.CancelledError):
            await first
        return got, ch.qsize(), ch.waiting("receive")

    assert run_async(main()) == ("x", 0, 0)


@pytest.mark.parametrize("side", ["receive", "send"])
@pytest.mark.parametrize("bound", ["timeout", "asyncio.timeout"])
def test_a_task_that_gives_up_leaves_no_waiter_behind(side, bound):
    async def main():
        ch = _Channel(1)
        if side == "send":
            ch.send("x")

        def call(**timeout):
            if side == "receive":
                return ch.receive_async(**timeout)
            return ch.send_async("y", **timeout)

        if bound == "timeout":
            with pytest.raises(pipeline.Stalled):
                await call(timeout=0.05)
        else:
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.05):
                    await call()
        # Kept, a task that gave up would cost memory for as long as nothing
        # wakes the channel: a loop polling with a timeout would grow it.
        assert (ch.waiting(side), ch._receiving_tasks, ch._sending_tasks) == (0, deque(), deque())
        # The other side's next change goes where it should, and the gone
        # task took nothing with it.
        if side == "receive":
            ch.send("z")
            return await ch.receive_async()
        return await ch.receive_async(), ch.qsize()

    assert run_async(main()) == ("z" if side == "receive" else ("x", 0))


class _OtherSideActsAfterTheFirstLook:
    """A core of one item on which the other side acts right after the first
    try fails: it sends into the empty core, or receives from the full one.
    That other side saw nobody waiting and woke nobody, so an end that did
    not look again once registered would sleep through it."""

    def __init__(self, side):
        self.real = core.FastChannel(1)
        if side == "send":
            self.real.try_send("x")
        self.side = side
        self.acted = False

    def __getattr__(self, name):
        return getattr(self.real, name)

    def _act(self):
        if not self.acted:
            self.acted = True
            if self.side == "receive":
                self.real.try_send("x")
            else:
                self.real.try_recv()

    def try_recv(self):
        got = self.real.try_recv()
        self._act()
        return got

    def try_send(self, item):
        sent = self.real.try_send(item)
        self._act()
        return sent


@pytest.mark.parametrize("side", ["receive", "send"])
@pytest.mark.parametrize("waiter", ["thread", "task"])
def test_what_changes_between_the_first_try_and_the_wait_is_not_slept_through(side, waiter):
    ch = pipeline.Channel(1)
    ch.raw = _OtherSideActsAfterTheFirstLook(side)
    got = []
    if waiter == "thread":
        finishes(lambda: got.append(ch.receive_one() if side == "receive" else ch.send("y")))
    else:
        got.append(run_async(ch.receive_async() if side == "receive" else ch.send_async("y")))
    if side == "receive":
        assert got == ["x"]
    else:
        assert (len(got), ch.receive_one(timeout=0), ch.qsize()) == (1, "y", 0)


@pytest.mark.parametrize("take", ["receive", "receive_one", "receive_async"])
def test_no_item_waits_behind_a_receiver_busy_with_the_one_it_took(take):
    """A receiver holds only the item in hand: while it is busy, a free
    receiver takes every later one, as from queue.Queue."""
    ch = pipeline.Channel(0)
    for k in range(100):
        ch.send(k)
    took, release = [], threading.Event()

    async def take_one_async():
        took.append(await ch.receive_async())
        await asyncio.to_thread(release.wait, HANG_SECONDS)

    def busy():
        if take == "receive":
            for item in ch.receive():
                took.append(item)
                release.wait(HANG_SECONDS)
        elif take == "receive_one":
            took.append(ch.receive_one())
            release.wait(HANG_SECONDS)
        else:
            run_async(take_one_async())

    receiver = threading.Thread(target=busy, daemon=True)
    receiver.start()
    try:
        wait_until(lambda: took, "the busy receiver takes an item")
        rest = []
        while ch.qsize():
            rest.append(ch.receive_one(timeout=0))
    finally:
        ch.close()
        release.set()
    receiver.join(HANG_SECONDS)
    assert (took, rest) == ([0], list(range(1, 100)))


def test_threads_and_tasks_on_two_loops_share_a_channel_and_lose_nothing():
    """Two sending threads and two sending tasks, against two receiving
    tasks on another loop and one receiving thread, through 4 slots: every
    item arrives once, each sender's items in the order sent."""
    per_sender = 3000
    ch = pipeline.Channel(4)
    received = {"thread": [], "task-0": [], "task-1": []}

    def send_from_thread(name):
        for k in range(per_sender):
            ch.send((name, k))

    async def sending_tasks():
        async def send(name):
            for k in range(per_sender):
                await ch.send_async((name, k))

        await asyncio.gather(send("task-a"), send("task-b"))

    async def receiving_tasks():
        async def receive(into):
            while True:
                try:
                    into.append(await ch.receive_async())
                except pipeline.Closed:
                    return

        await asyncio.gather(receive(received["task-0"]), receive(received["task-1"]))

    receiver = threading.Thread(target=lambda: received["thread"].extend(ch.receive()),
                                daemon=True)
    consumers = threading.Thread(target=run_async, args=(receiving_tasks(),), daemon=True)
    senders = [threading.Thread(target=send_from_thread, args=(name,), daemon=True)
               for name in ("thread-a", "thread-b")]
    senders.append(threading.Thread(target=run_async, args=(sending_tasks(),), daemon=True))
    for thread in [receiver, consumers, *senders]:
        thread.start()
    for thread in senders:
        thread.join(HANG_SECONDS)
    assert not any(t.is_alive() for t in senders), "a sender never got its items in"
    ch.close()
    for thread in (receiver, consumers):
        thread.join(HANG_SECONDS)
    assert not (receiver.is_alive() or consumers.is_alive()), "a receiver slept through the close"
    everything = sorted(item for got in received.values() for item in got)
    names = ["task-a", "task-b", "thread-a", "thread-b"]
    assert everything == [(name, k) for name in names for k in range(per_sender)]
    for got in received.values():
        for name in names:
            mine = [k for n, k in got if n == name]
            assert mine == sorted(mine), f"{name}'s items out of order"


@pytest.mark.parametrize("timeout", [{}, {"timeout": None}], ids=["default", "None"])
def test_without_a_timeout_a_slow_stage_only_slows_the_pipeline(no_stray_threads, timeout):
    # Every channel after the stage waits for it, each time for longer than
    # the stalled-stage test's timeout.
    slow = [lambda k: time.sleep(0.3) or k]
    assert pipeline.run_pipeline(range(3), slow, maxsize=1, **timeout)[0] == [0, 1, 2]


def test_stalled_stage_fails_the_pipeline(no_stray_threads):
    stuck = threading.Event()

    def run():
        try:
            with pytest.raises(pipeline.Stalled):
                pipeline.run_pipeline(range(10), [lambda k: stuck.wait()], timeout=0.1)
        finally:
            stuck.set()  # the stage, let go, finds its outbox closed and ends

    finishes(run)


def _held_input(release):
    yield 0
    release.wait(HANG_SECONDS)
    yield 1


@pytest.mark.parametrize("hold_stage, held", [(True, "stage-1-hold"), (False, "feeder")])
def test_a_stall_names_what_holds_it_up_and_comes_after_one_timeout(no_stray_threads,
                                                                    hold_stage, held):
    # The thread held up is never joined: waiting for it, as well as for the
    # stalled channel, took two timeouts.
    release = threading.Event()

    def hold(k):
        if k == 1:
            release.wait(HANG_SECONDS)
        return k

    items = range(5) if hold_stage else _held_input(release)
    # The bound above comes from a clock, so it leaves a whole timeout of
    # slack: what it tells apart is one timeout from two.
    timeout = 1.0
    start = time.monotonic()
    try:
        with pytest.raises(pipeline.Stalled, match=rf"^{held} has been on one item for "):
            pipeline.run_pipeline(items, [_first_of_one, hold, str], maxsize=2, timeout=timeout)
        elapsed = time.monotonic() - start
    finally:
        release.set()
    assert timeout <= elapsed < 2 * timeout


def _first_of_one(k):
    return k


@needs_thread_states
def test_idle_stage_sleeps_until_a_send_wakes_it(no_stray_threads):
    inbox, outbox = pipeline.Channel(1), pipeline.Channel(1)
    # Without a timeout the stage's wait has no deadline: only a send ends it.
    stage = pipeline.Stage("idle", lambda x: x, inbox, outbox, timeout=None)
    stage.start()
    try:
        assert wakeups([stage]) == [0]
        received = outbox.receive(timeout=HANG_SECONDS)
        for k in range(3):
            asleep([stage])
            inbox.send(k, timeout=HANG_SECONDS)
            assert next(received) == k
    finally:
        inbox.close()
    stage.join(HANG_SECONDS)
    assert (stage.error, stage.items) == (None, 3)


# --- scripts ----------------------------------------------------------------

@pytest.mark.parametrize("script, args, expected", [
    ("executor.py", [], ["worker  completed"]),
    ("pipeline.py", [], ["stage-2-len: 10000 items"]),
    ("async_wait_group.py", [], ["10 waiters woken after 100 jobs"]),
    ("demo.py", ["--tasks", "3000", "--items", "500", "--waiters", "200",
                 "--deadline", str(HANG_SECONDS)],
     ["executor:   3000 tasks on 4 workers", "pipeline:   500 items through 3 stages",
      "wait group: 200 waiters, 180 woken by 100 jobs", "total:"]),
])
def test_script_runs(script, args, expected):
    result = subprocess.run([sys.executable, str(EXAMPLES / script), *args],
                            capture_output=True, text=True, timeout=2 * HANG_SECONDS)
    assert result.returncode == 0, result.stdout + result.stderr
    for line in expected:
        assert line in result.stdout
