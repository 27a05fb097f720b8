"""Runs a workload through the executor, the pipeline and the wait group."""

import argparse
import asyncio
import faulthandler
import time
from concurrent.futures import wait

from async_wait_group import WaitGroup
from executor import NativeExecutor
from pipeline import run_pipeline


def _checksum(k: int) -> int:
    return (k * 2654435761) % 4294967296


def run_executor(tasks: int, workers: int, timeout: float) -> None:
    start = time.perf_counter()
    with NativeExecutor(workers) as ex:
        futures = [ex.submit(_checksum, k) for k in range(tasks)]
        _, pending = wait(futures, timeout=timeout)
        if pending:
            raise TimeoutError(f"{len(pending)} of {tasks} tasks unfinished after {timeout} s")
        total = sum(f.result() for f in futures)
    elapsed = time.perf_counter() - start
    assert total == sum(_checksum(k) for k in range(tasks)), "wrong results"
    m = ex.metrics
    per = [m.get_completed(i) for i in range(workers)]
    assert sum(per) == tasks, f"{sum(per)} tasks counted, {tasks} submitted"
    print(f"executor:   {tasks} tasks on {workers} workers in {elapsed:.2f} s; completed per worker"
          f" {per}; on the one index every worker serves: {m.get_global_pull(0)} tasks pulled"
          f" from the global queue, {m.get_park(0)} parks")
    print("            pulled: moved from the queue every submit goes to, a batch at a time, into"
          " the index's local queue;\n            parks: calls that found nothing to take (a worker"
          " sleeps only once nothing is queued)")


def _parse(k: int) -> tuple[int, str]:
    return k, f"item-{k}"


def _enrich(pair: tuple[int, str]) -> tuple[int, str]:
    k, text = pair
    return k, text.upper()


def _render(pair: tuple[int, str]) -> str:
    return f"{pair[0]}:{pair[1]}"


def run_channels(items: int, timeout: float) -> None:
    start = time.perf_counter()
    out, stages = run_pipeline(range(items), [_parse, _enrich, _render], maxsize=64,
                               timeout=timeout)
    elapsed = time.perf_counter() - start
    assert out == [f"{k}:ITEM-{k}" for k in range(items)], "items lost or reordered"
    print(f"pipeline:   {len(out)} items through {len(stages)} stages in {elapsed:.2f} s;"
          f" waits on a full channel per stage {[s.full_waits for s in stages]}")


async def _wait_group(waiters: int, jobs: int, workers: int, timeout: float) -> None:
    wg = WaitGroup()
    wg.add(jobs)
    start = time.perf_counter()
    tasks = [asyncio.create_task(wg.wait()) for _ in range(waiters)]
    await asyncio.sleep(0)  # every waiter registers
    cancelled = tasks[::10]
    for task in cancelled:
        task.cancel()
    # Jobs end on executor threads: their done() wakes this loop from outside.
    with NativeExecutor(workers) as ex:
        for _ in range(jobs):
            ex.submit(wg.done)
        async with asyncio.timeout(timeout):
            results = await asyncio.gather(*tasks, return_exceptions=True)
    elapsed = time.perf_counter() - start
    woken = sum(r is None for r in results)
    gone = sum(isinstance(r, asyncio.CancelledError) for r in results)
    assert (woken, gone) == (waiters - len(cancelled), len(cancelled)), (woken, gone)
    print(f"wait group: {waiters} waiters, {woken} woken by {jobs} jobs done on worker threads"
          f" and {gone} cancelled, in {elapsed:.2f} s")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tasks", type=int, default=100_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--items", type=int, default=20_000)
    parser.add_argument("--waiters", type=int, default=1_000)
    parser.add_argument("--deadline", type=float, default=30.0,
                        help="seconds after which the demo dumps every thread's stack and exits")
    args = parser.parse_args(argv)
    faulthandler.dump_traceback_later(args.deadline, exit=True)
    start = time.perf_counter()
    try:
        run_executor(args.tasks, args.workers, args.deadline)
        run_channels(args.items, args.deadline)
        asyncio.run(_wait_group(args.waiters, 100, args.workers, args.deadline))
    finally:
        faulthandler.cancel_dump_traceback_later()
    print(f"total:      {time.perf_counter() - start:.2f} s")


if __name__ == "__main__":
    main()
