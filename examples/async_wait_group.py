"""An asyncio wait group on RawAsyncWaitGroup.

    wg = WaitGroup()
    async def job():
        await asyncio.sleep(0.1)
    tasks = [wg.create_task(job()) for _ in range(10)]
    await wg.wait()             # returns once all 10 jobs have ended

`create_task` counts a job from the moment it is created, not from when it
starts to run, so a `wait()` right after it already waits for the job.  A job
counts as ended however it ends: returned, raised or cancelled.  The wait
group never looks at the outcome: `wait()` returns normally when a job has
raised, and the exception stays in the job's task, where `await task`,
`task.exception()` or `asyncio.gather(*tasks, return_exceptions=True)`
collects it (asyncio logs it as never retrieved if nobody does).

`add` and `done` count by hand and may be called from any thread; a waiter
is woken on its own event loop.  A `wait()` that is cancelled withdraws, and
the others keep waiting.  So `asyncio.timeout` (or `wait_for`) around
`wait()` bounds the waiting, not the jobs: at the deadline the wait is
cancelled and raises TimeoutError, while every job goes on running and
stays counted, and a later `wait()` still waits for it.  To stop the jobs,
cancel their tasks.
"""

import asyncio
from collections.abc import Coroutine
from typing import Any

from quorvel import _quorvel_core as core

type _Waiter = tuple[object, object]


class WaitGroup:
    def __init__(self) -> None:
        self._raw = core.RawAsyncWaitGroup()

    def add(self, delta: int = 1) -> None:
        _wake(self._raw.add(delta))

    def done(self) -> None:
        _wake(self._raw.done())

    def create_task[T](self, coro: Coroutine[Any, Any, T], *,
                       name: str | None = None) -> asyncio.Task[T]:
        """Runs `coro` as a task of the running loop, counted until it ends."""
        self.add(1)
        try:
            task = asyncio.get_running_loop().create_task(coro, name=name)
        except BaseException:
            self.done()
            raise
        task.add_done_callback(self._job_ended)
        return task

    def _job_ended(self, task: asyncio.Task[Any]) -> None:
        self.done()

    async def wait(self) -> None:
        """Returns once the counter is zero; at once if it is zero now."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        if self._raw.register_waiter((loop, future)):
            return
        try:
            await future
        except asyncio.CancelledError:
            # False means a hand-over already took the waiter; the waker
            # skips it because the future is cancelled.
            self._raw.unregister_waiter(future)
            raise


def _wake(waiters: list[_Waiter] | None) -> None:
    if not waiters:
        return
    try:
        current: asyncio.AbstractEventLoop | None = asyncio.get_running_loop()
    except RuntimeError:
        current = None
    for loop, future in waiters:
        assert isinstance(loop, asyncio.AbstractEventLoop) and isinstance(future, asyncio.Future)
        if loop is current:
            _resolve(future)
        else:
            try:
                loop.call_soon_threadsafe(_resolve, future)
            except RuntimeError:
                pass  # that loop is closed; nobody is left to wake


def _resolve(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)


async def _main() -> None:
    wg = WaitGroup()

    async def job(delay: float) -> None:
        await asyncio.sleep(delay)

    jobs = [wg.create_task(job(i / 1000)) for i in range(100)]
    waiters = [asyncio.create_task(wg.wait()) for _ in range(10)]
    async with asyncio.timeout(10):
        await asyncio.gather(*waiters)
    done = sum(j.done() for j in jobs)
    assert done == len(jobs), f"wait() returned with {done} of {len(jobs)} jobs done"
    print(f"{len(waiters)} waiters woken after {len(jobs)} jobs")


if __name__ == "__main__":
    asyncio.run(_main())
