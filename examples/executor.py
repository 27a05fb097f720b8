"""A concurrent.futures executor whose queues are a NativeWorkerPool.

    with NativeExecutor(4) as ex:
        print(ex.submit(pow, 2, 10).result())
"""

import threading
import time
from collections.abc import Callable
from concurrent.futures import Executor, Future
from typing import Any

from quorvel import _quorvel_core as core


class _WorkItem:
    __slots__ = ("future", "fn", "args", "kwargs")

    def __init__(self, future: Future[Any], fn: Callable[..., Any],
                 args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        self.future = future
        self.fn = fn
        self.args = args
        self.kwargs = kwargs

    def run(self) -> None:
        if not self.future.set_running_or_notify_cancel():
            return
        try:
            result = self.fn(*self.args, **self.kwargs)
        except BaseException as exc:
            self.future.set_exception(exc)
        else:
            self.future.set_result(result)


class NativeExecutor(Executor):
    """Runs callables on `max_workers` threads fed by a NativeWorkerPool.

    An idle worker retries `spins` times, yielding between tries, then parks
    on a condition that `submit` and `shutdown` notify.  `idle_timeout` only
    bounds a park: the pool's admission limit can refuse a worker while the
    global queue still holds tasks, and no push may come to wake it.
    """

    def __init__(self, max_workers: int = 4, *, spins: int = 64,
                 idle_timeout: float = 0.1) -> None:
        if max_workers <= 0:
            raise ValueError("max_workers must be greater than 0")
        self.max_workers = max_workers
        self.metrics = core.AtomicMetrics(max_workers)
        self._pool = core.NativeWorkerPool(max_workers)
        self._pool.set_metrics(self.metrics)
        self._spins = spins
        self._idle_timeout = idle_timeout
        self._wake = threading.Condition()
        self._sleepers = 0
        self._worker = threading.local()
        self._threads = [
            threading.Thread(target=self._work, args=(i,), name=f"native-worker-{i}", daemon=True)
            for i in range(max_workers)
        ]
        for thread in self._threads:
            thread.start()

    def submit[**P, T](self, fn: Callable[P, T], /, *args: P.args,
                       **kwargs: P.kwargs) -> Future[T]:
        future: Future[T] = Future()
        item = _WorkItem(future, fn, args, kwargs)
        index: int | None = getattr(self._worker, "index", None)
        try:
            if index is None:
                self._pool.push_global(item)
            else:
                # Aimed at the submitting worker itself, which is awake.
                self._pool.push_local(index, item)
        except core.ThreadPoolClosedError:
            raise RuntimeError("cannot schedule new futures after shutdown") from None
        if index is None and self._sleepers:
            with self._wake:
                self._wake.notify()
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        self._pool.close()
        with self._wake:
            self._wake.notify_all()
        if cancel_futures:
            for i in range(self.max_workers):
                for item in _drain(self._pool, i):
                    item.future.cancel()
        if wait:
            for thread in self._threads:
                thread.join()

    def _work(self, index: int) -> None:
        self._worker.index = index
        pool, metrics = self._pool, self.metrics
        try:
            while True:
                item = pool.pop_work(index)
                if item is None:
                    item = self._idle(index)
                    if item is None:
                        continue
                assert isinstance(item, _WorkItem)
                metrics.inc_active(index)
                try:
                    item.run()
                finally:
                    metrics.dec_active(index)
        except core.ThreadPoolClosedError:
            pass  # closed, and nothing left for this worker

    def _idle(self, index: int) -> object | None:
        pool = self._pool
        for _ in range(self._spins):
            time.sleep(0)
            item = pool.pop_work(index)
            if item is not None:
                return item
        if pool.is_closed():
            # Draining: the queues only shrink now, so never park.
            return None
        with self._wake:
            self._sleepers += 1
            try:
                # Re-checked under the lock: a push that saw no sleeper
                # happened before this pop, and close() notifies under it.
                item = pool.pop_work(index)
                if item is None and not pool.is_closed():
                    self._wake.wait(self._idle_timeout)
            finally:
                self._sleepers -= 1
        return item


def _drain(pool: core.NativeWorkerPool, index: int) -> list[_WorkItem]:
    """Takes what is left for worker `index` out of a closed pool."""
    items: list[_WorkItem] = []
    while True:
        try:
            item = pool.pop_work(index)
        except core.ThreadPoolClosedError:
            return items
        if isinstance(item, _WorkItem):
            items.append(item)
        else:
            time.sleep(0)  # another worker is moving tasks; retry


def print_metrics(ex: NativeExecutor) -> None:
    m = ex.metrics
    print("worker  completed  active  global_pull  park  remote_schedule  queue_depth")
    for i in range(ex.max_workers):
        print(f"{i:>6}  {m.get_completed(i):>9}  {m.get_active(i):>6}  {m.get_global_pull(i):>11}"
              f"  {m.get_park(i):>4}  {m.get_remote_schedule(i):>15}"
              f"  {m.get_injection_queue_depth(i):>11}")


def _fan_out(ex: NativeExecutor, n: int) -> list[Future[int]]:
    return [ex.submit(pow, k, 2) for k in range(n)]


if __name__ == "__main__":
    with NativeExecutor(4) as ex:
        squares = list(ex.map(pow, range(10_000), [2] * 10_000, timeout=30))
        children = ex.submit(_fan_out, ex, 100).result(timeout=30)
        assert squares == [k * k for k in range(10_000)]
        assert sum(f.result(timeout=30) for f in children) == sum(k * k for k in range(100))
    print_metrics(ex)
