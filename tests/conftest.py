import os
import threading

import pytest

from quorvel import _quorvel_core


# AddressSanitizer aborts the process on an allocation it cannot satisfy
# instead of letting it fail, so tests that ask for one cannot run under it.
needs_failing_allocations = pytest.mark.skipif(
    "address" in os.environ.get("QUORVEL_SANITIZE", ""),
    reason="AddressSanitizer aborts on an allocation it cannot satisfy",
)


@pytest.fixture
def core():
    return _quorvel_core


class Index:
    """An object that is an integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Finalised:
    """Records the finalisation of the objects it makes, in order."""

    def __init__(self):
        self.order = []
        self._lock = threading.Lock()

    def make(self, name):
        log = self

        class Item:
            def __repr__(self):
                return f"Item({name!r})"

            def __del__(self):
                with log._lock:
                    log.order.append(name)

        return Item()


@pytest.fixture
def finalised():
    return Finalised()


def run_threads(target, count, *args):
    """Runs `target(i, *args)` on `count` threads, re-raising the first failure."""
    errors = []
    barrier = threading.Barrier(count)

    def body(i):
        try:
            barrier.wait()
            target(i, *args)
        except BaseException as exc:  # reported below, on the main thread
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def outcome(fn, *args, **kwargs):
    """One call's result as data: ("returned", value) or ("raised", class, args, notes)."""
    try:
        return ("returned", fn(*args, **kwargs))
    except BaseException as exc:  # the internal-fault class derives from BaseException
        return ("raised", type(exc), exc.args, getattr(exc, "__notes__", None))
