"""An asyncio wait group on RawAsyncWaitGroup.

    wg = WaitGroup()
    async def job():
        async with wg:          # counts one while the block runs
            await asyncio.sleep(0.1)
    tasks = [asyncio.create_task(job()) for _ in range(10)]
    await wg.wait()

`add` and `done` may be called from any thread; a waiter is woken on its
own event loop.
"""

import asyncio
from types import TracebackType
from typing import Self

from quorvel import _quorvel_core as core

type _Waiter = tuple[object, object]


class WaitGroup:
    def __init__(self) -> None:
        self._raw = core.RawAsyncWaitGroup()

    def add(self, delta: int = 1) -> None:
        _wake(self._raw.add(delta))

    def done(self) -> None:
        _wake(self._raw.done())

    async def __aenter__(self) -> Self:
        self.add(1)
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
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
        elif not future.done():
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
        async with wg:
            await asyncio.sleep(delay)

    jobs = [asyncio.create_task(job(i / 1000)) for i in range(100)]
    await asyncio.sleep(0)
    waiters = [asyncio.create_task(wg.wait()) for _ in range(10)]
    async with asyncio.timeout(10):
        await asyncio.gather(*waiters)
    assert all(j.done() for j in jobs)
    print(f"{len(waiters)} waiters woken after {len(jobs)} jobs")


if __name__ == "__main__":
    asyncio.run(_main())
