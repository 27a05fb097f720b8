"""A minimal thread-pool executor on NativeWorkerPool, for the benchmarks.

Workers take tasks with pop_work; one that finds nothing polls a little
longer and then sleeps on a condition until a submit or shutdown wakes it,
so an idle pool costs no CPU.
"""

import threading

from quorvel import _quorvel_core as core

_PENDING = object()

# Polls of pop_work before an idle worker sleeps.  Under a global interpreter
# lock a polling worker keeps the submitter from running, so this stays short.
IDLE_POLLS = 64

# A completion racing with a waiter that is installing its event can, on an
# interpreter without a global lock, miss that event; the waiter rechecks at
# this interval so the race costs latency, never a hang.
_RECHECK_SECONDS = 0.05


class Future:
    __slots__ = ("_value", "_error", "_event")

    def __init__(self):
        self._value = _PENDING
        self._error = None
        self._event = None

    def done(self):
        return self._value is not _PENDING or self._error is not None

    def result(self):
        if not self.done():
            self._wait()
        if self._error is not None:
            raise self._error
        return self._value

    def _wait(self):
        with _event_lock:
            if self._event is None:
                self._event = threading.Event()
            event = self._event
        while not self.done():
            event.wait(_RECHECK_SECONDS)

    def _finish(self, value, error):
        self._error = error
        self._value = value
        event = self._event
        if event is not None:
            event.set()


_event_lock = threading.Lock()


class NativeExecutor:
    def __init__(self, workers):
        self._pool = core.NativeWorkerPool(workers)
        self._wakeup = threading.Condition(threading.Lock())
        self._sleepers = 0  # asleep and not yet woken; changed under _wakeup
        self._threads = [
            threading.Thread(target=self._work, args=(i,), daemon=True) for i in range(workers)
        ]
        for thread in self._threads:
            thread.start()

    def submit(self, fn, *args):
        future = Future()
        self._pool.push_global((future, fn, args))
        if self._sleepers:
            with self._wakeup:
                if self._sleepers:
                    self._sleepers -= 1
                    self._wakeup.notify()
        return future

    def shutdown(self):
        self._pool.close()
        with self._wakeup:
            self._sleepers = 0
            self._wakeup.notify_all()
        for thread in self._threads:
            thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.shutdown()

    def _work(self, index):
        pop = self._pool.pop_work
        try:
            while True:
                item = pop(index)
                if item is None:
                    item = self._idle(index)
                    if item is None:
                        continue
                future, fn, args = item
                try:
                    value = fn(*args)
                except BaseException as exc:  # handed to the caller of result()
                    future._finish(None, exc)
                else:
                    future._finish(value, None)
        except core.ThreadPoolClosedError:
            return

    def _idle(self, index):
        pop = self._pool.pop_work
        for _ in range(IDLE_POLLS):
            item = pop(index)
            if item is not None:
                return item
        with self._wakeup:
            # Registered before the last look, under the lock a submitter
            # takes to wake us: a task pushed after that look finds us asleep.
            self._sleepers += 1
            try:
                item = pop(index)
            except BaseException:
                self._sleepers -= 1
                raise
            # A closed pool can still answer None while another worker's pull
            # is in flight; shutdown's one notify_all may already be past.
            if item is not None or self._pool.is_closed():
                self._sleepers -= 1
                return item
            self._wakeup.wait()
        return None
