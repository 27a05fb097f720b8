"""The examples do what their documentation says, side by side with the
standard library where there is a peer, and none of them hangs.

Timings are compared with the peer measured in the same test, with wide
margins: the tests catch a wrong design (tasks run one after the other,
workers that poll), not a few per cent."""

import asyncio
import concurrent.futures
import gc
import importlib.util
import itertools
import os
import queue
import re
import statistics
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from concurrent.futures import ThreadPoolExecutor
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
NativeExecutor = executor.NativeExecutor
EXECUTORS = pytest.mark.parametrize("make", [ThreadPoolExecutor, NativeExecutor],
                                    ids=["stdlib", "native"])


def finishes(fn, timeout=5.0):
    """Runs `fn` on a thread and fails if it has not returned within `timeout`."""
    thread = threading.Thread(target=fn, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), f"{fn} still running after {timeout} s"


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


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def idle_cpu(seconds=0.4):
    """CPU time of this process while the test thread sleeps."""
    start = time.process_time()
    time.sleep(seconds)
    return time.process_time() - start


# --- executor ---------------------------------------------------------------

def _divide(a, *, by):
    return divmod(a, by)


def test_results_and_exceptions_reach_real_futures(make_executor):
    ex = make_executor()
    ok = ex.submit(_divide, 17, by=5)
    bad = ex.submit(_divide, 17, by=0)
    assert isinstance(ok, concurrent.futures.Future)
    assert ok.result(timeout=5) == (3, 2)
    with pytest.raises(ZeroDivisionError):
        bad.result(timeout=5)


def test_wait_as_completed_callbacks_and_timeouts_work_on_its_futures(make_executor):
    ex = make_executor(4)
    release = threading.Event()
    slow = ex.submit(release.wait, 5)
    with pytest.raises(TimeoutError):
        slow.result(timeout=0.05)
    fast = [ex.submit(pow, k, 2) for k in range(20)]
    called = []
    fast[0].add_done_callback(called.append)
    done, pending = concurrent.futures.wait([slow, *fast], timeout=5,
                                            return_when=concurrent.futures.FIRST_COMPLETED)
    assert done and slow in pending
    assert sorted(f.result() for f in concurrent.futures.as_completed(fast, timeout=5)) == \
        [k * k for k in range(20)]
    waiting = ThreadPoolExecutor(3)  # several threads wait on one future's condition
    results = [waiting.submit(slow.result, 5) for _ in range(3)]
    time.sleep(0.05)
    release.set()
    assert [r.result(timeout=5) for r in results] == [True] * 3
    waiting.shutdown()
    assert concurrent.futures.wait([slow], timeout=5).not_done == set()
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
    return ex.submit(pow, 3, 2).result(timeout=5)


def _blocked_by_a_later_task(ex, workers):
    """Keeps every worker busy while a task that waits for the next one, that
    next one and some more are queued, then lets the workers go: whichever
    worker pulls the waiting task also pulls the task it waits for."""
    gate, ready = threading.Event(), threading.Event()
    blockers = [ex.submit(gate.wait, 5) for _ in range(workers)]
    waiter = ex.submit(ready.wait, 5)
    setter = ex.submit(ready.set)
    fillers = [ex.submit(pow, k, 2) for k in range(4 * workers)]
    gate.set()
    assert all(f.result(timeout=5) for f in blockers)
    assert waiter.result(timeout=10), "the waiting task timed out: its partner never ran"
    setter.result(timeout=0)
    return [f.result(timeout=5) for f in fillers]


@EXECUTORS
@pytest.mark.parametrize("case", ["nested submit and wait", "partner queued behind"])
def test_a_task_waiting_for_another_task_does_not_deadlock(make_executor, make, case):
    ex = make_executor(2, cls=make)
    if case == "nested submit and wait":
        assert ex.submit(_nested, ex).result(timeout=10) == 9
    else:
        assert _blocked_by_a_later_task(ex, 2) == [k * k for k in range(8)]


def _fan_out(ex, children, seconds):
    # The parent waits for its children: the other workers run them.
    return {f.result(timeout=10) for f in
            [ex.submit(lambda: time.sleep(seconds) or threading.get_ident())
             for _ in range(children)]}


def test_fan_out_and_shutdown_keep_every_worker_busy(make_executor):
    """8 sleeping tasks on 4 workers: fanned out by a waiting parent (3 free
    workers), or queued and then shut down (4 workers)."""
    def fan(cls):
        ex = make_executor(4, cls=cls)
        threads = set()
        elapsed = timed(lambda: threads.update(ex.submit(_fan_out, ex, 8, 0.05).result(10)))
        return elapsed, len(threads)

    def drain(cls):
        ex = make_executor(4, cls=cls)
        futures = [ex.submit(lambda: time.sleep(0.05) or threading.get_ident())
                   for _ in range(8)]
        elapsed = timed(ex.shutdown)
        return elapsed, len({f.result(timeout=0) for f in futures})

    for case in (fan, drain):
        (ours, ours_threads), (peer, peer_threads) = case(NativeExecutor), case(ThreadPoolExecutor)
        assert ours_threads >= peer_threads, case.__name__
        assert ours < 1.5 * peer, f"{case.__name__}: {ours:.3f} s vs {peer:.3f} s"


def test_submit_wakes_parked_workers_and_shutdown_ends_them(make_executor):
    ex = make_executor(2)
    assert ex.submit(len, "abc").result(timeout=5) == 3
    time.sleep(0.1)  # the worker parks
    assert ex.submit(len, "abcd").result(timeout=5) == 4
    time.sleep(0.1)
    finishes(ex.shutdown)


def _start_idle(ex, workers):
    """Makes the executor start `workers` threads, then lets them idle."""
    gate = threading.Event()
    futures = [ex.submit(gate.wait, 5) for _ in range(workers)]
    gate.set()
    concurrent.futures.wait(futures, timeout=5)
    time.sleep(0.05)


def test_idle_workers_sleep_without_waking_up(make_executor):
    ours, peer = make_executor(4), make_executor(4, cls=ThreadPoolExecutor)
    _start_idle(ours, 4)
    parks = [ours.metrics.get_park(i) for i in range(4)]
    ours_cpu = idle_cpu()
    # Every wake-up of an idle worker would look at the pool and count a park.
    assert [ours.metrics.get_park(i) for i in range(4)] == parks
    finishes(ours.shutdown)
    _start_idle(peer, 4)
    peer_cpu = idle_cpu()
    assert ours_cpu < peer_cpu + 0.01, f"{ours_cpu * 1e3:.1f} ms vs {peer_cpu * 1e3:.1f} ms"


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
        t.join(5)
    assert [t.name for t in threads if t.is_alive()] == []


EXIT_SCRIPT = """
import atexit, sys, time
sys.path.insert(0, {examples!r})
from concurrent.futures import ThreadPoolExecutor
from executor import NativeExecutor

def task(k):
    time.sleep(0.05)
    print("ran", k, flush=True)

@atexit.register
def submit_late():
    for late in (unused, {cls}(2)):
        try:
            late.submit(print, "lost")
        except RuntimeError as exc:
            print(exc, flush=True)

ex, unused = {cls}(2), {cls}(2)
for k in range(4):
    ex.submit(task, k)
"""


@EXECUTORS
def test_interpreter_exit_runs_what_was_queued_and_refuses_what_comes_later(make):
    script = EXIT_SCRIPT.format(examples=str(EXAMPLES), cls=make.__name__)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")[:-1]
    assert sorted(lines[:-2]) == [f"ran {k}" for k in range(4)]
    # So do an executor that never ran a task and one made during the exit.
    assert lines[-2:] == ["cannot schedule new futures after interpreter shutdown"] * 2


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
    thread = future.result(timeout=5)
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
    names = {f.result(timeout=5) for f in
             [ex.submit(lambda: time.sleep(0.05) or threading.current_thread().name)
              for _ in range(4)]}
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
        first.result(timeout=5)
    with pytest.raises(concurrent.futures.thread.BrokenThreadPool):
        ex.submit(pow, 2, 2)
    finishes(ex.shutdown)
    assert "Exception in initializer" in caplog.text


@EXECUTORS
def test_submit_after_shutdown_is_refused(make):
    ex = make(2)
    ex.submit(len, "").result(timeout=5)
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
        return release.wait(5)

    running = []
    for _ in range(2):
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

        async def job(outcome):
            await asyncio.sleep(0.01)
            if outcome == "raise":
                raise ValueError("job failed")
            if outcome == "hang":
                await asyncio.sleep(60)
            return outcome

        ok, bad, hung = (wg.create_task(job(o)) for o in ("ok", "raise", "hang"))
        await asyncio.sleep(0.02)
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
        await asyncio.sleep(0.01)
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


def _full_channel():
    ch = pipeline.Channel(1)
    ch.send("x", timeout=1)
    return ch


def _closed_channel():
    ch = pipeline.Channel(1)
    ch.close()
    return ch


@pytest.mark.parametrize("make, call, error", [
    (_full_channel, lambda ch: ch.send("y", timeout=0.05), pipeline.Stalled),
    (_closed_channel, lambda ch: ch.send("y", timeout=0.05), pipeline.DownstreamClosed),
    (lambda: pipeline.Channel(1), lambda ch: next(ch.receive(timeout=0.05)), pipeline.Stalled),
    (_closed_channel, lambda ch: next(ch.receive(timeout=0.05)), StopIteration),
])
def test_channel_ends_give_up_loudly(make, call, error):
    with pytest.raises(error):
        call(make())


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


@pytest.mark.parametrize("closed, receive_raises, send_raises", [
    (True, StopIteration, pipeline.DownstreamClosed),
    (False, RuntimeError, RuntimeError),
])
def test_closed_channel_is_told_by_its_state_not_its_message(closed, receive_raises,
                                                              send_raises):
    ch = pipeline.Channel(1)
    ch.raw = _RenamedErrors(closed)
    with pytest.raises(receive_raises):
        next(ch.receive(timeout=1))
    with pytest.raises(send_raises):
        ch.send("x", timeout=1)


def test_blocked_sender_resumes_when_a_receiver_makes_room():
    ch = _full_channel()
    waits = []
    sender = threading.Thread(target=lambda: waits.append(ch.send("y", timeout=5)))
    sender.start()
    time.sleep(0.05)
    received = ch.receive(timeout=5)
    assert [next(received), next(received)] == ["x", "y"]
    sender.join(5)
    assert waits == [1]


@pytest.mark.parametrize("timeout", [{}, {"timeout": None}], ids=["default", "None"])
def test_without_a_timeout_a_slow_stage_only_slows_the_pipeline(no_stray_threads, timeout):
    # Every channel after the stage waits for it, each time for longer than
    # the stalled-stage test's timeout.
    slow = [lambda k: time.sleep(0.3) or k]
    assert pipeline.run_pipeline(range(3), slow, maxsize=1, **timeout)[0] == [0, 1, 2]


def test_stalled_stage_fails_the_pipeline(no_stray_threads):
    def run():
        with pytest.raises(pipeline.Stalled):
            pipeline.run_pipeline(range(10), [lambda k: time.sleep(0.5) or k], timeout=0.1)

    finishes(run)


def _held_input(release):
    yield 0
    release.wait(30)
    yield 1


@pytest.mark.parametrize("hold_stage, held", [(True, "stage-1-hold"), (False, "feeder")])
def test_a_stall_names_what_holds_it_up_and_comes_after_one_timeout(no_stray_threads,
                                                                    hold_stage, held):
    # The thread held up is never joined: waiting for it, as well as for the
    # stalled channel, took two timeouts.
    release = threading.Event()

    def hold(k):
        if k == 1:
            release.wait(30)
        return k

    items = range(5) if hold_stage else _held_input(release)
    timeout = 0.5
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


def _queue_stage(inbox, outbox):
    while (item := inbox.get()) is not StopIteration:
        outbox.put(item)


@pytest.fixture
def one_stage_each():
    """A one-stage pipeline of each kind: (send, receive) for ours and for
    one of queue.Queue, the stages closed at the end.  All their threads
    share one CPU: across CPUs, a hand-off costs whatever waking an idle CPU
    costs at that moment, which swings tenfold and says nothing of the code."""
    allowed = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
    if allowed:
        os.sched_setaffinity(0, {min(allowed)})  # threads started now inherit it
    ours_in, ours_out = pipeline.Channel(1), pipeline.Channel(1)
    stage = pipeline.Stage("ours", lambda x: x, ours_in, ours_out, timeout=30)
    peer_in, peer_out = queue.Queue(1), queue.Queue(1)
    peer = threading.Thread(target=_queue_stage, args=(peer_in, peer_out))
    stage.start()
    peer.start()
    received = ours_out.receive(timeout=30)
    try:
        yield ((lambda x: ours_in.send(x, timeout=30), lambda: next(received)),
               (peer_in.put, peer_out.get))
    finally:
        if allowed:
            os.sched_setaffinity(0, allowed)
    ours_in.close()
    peer_in.put(StopIteration)
    stage.join(5)
    peer.join(5)


def test_idle_stage_sleeps_like_a_queue_stage(one_stage_each):
    ours_cpu = idle_cpu()
    peer_cpu = idle_cpu()
    # Both stages sleep in both windows: the difference is the polling.
    assert ours_cpu < peer_cpu + 0.01, f"{ours_cpu * 1e3:.1f} ms vs {peer_cpu * 1e3:.1f} ms"


def test_hand_off_latency_is_that_of_a_queue_stage(one_stage_each):
    def round_trips(send, receive, rounds=300):
        times = []
        for k in range(rounds):
            start = time.perf_counter()
            send(k)
            assert receive() == k
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    ours, peer = [], []
    for _ in range(3):  # interleaved, so that drift hits both alike
        ours.append(round_trips(*one_stage_each[0]))
        peer.append(round_trips(*one_stage_each[1]))
    assert min(ours) < 2 * min(peer), f"{min(ours) * 1e6:.0f} µs vs {min(peer) * 1e6:.0f} µs"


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
