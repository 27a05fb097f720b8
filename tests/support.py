"""Helpers that several test modules share: limits, argument stand-ins, models of the
integer and object conversions, comparison of outcomes, and running threads."""

import operator
import os
import threading
from collections import namedtuple
from contextlib import suppress

import pytest

U64_MAX = 2**64 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1
# Tables of more than this many 64-byte cells have no representable byte size.
MAX_THREADS = 2**57 - 1

# The interpreter's own texts for the two integer conversions.
NEGATIVE_TO_UNSIGNED = "can't convert negative int to unsigned"
TOO_BIG_FOR_UNSIGNED = "int too big to convert"
TOO_BIG_FOR_LONG = "Python int too large to convert to C long"

COUNTERS = ("active", "completed", "global_pull", "park", "injection_queue_depth",
            "remote_schedule")
METRICS_UPDATES = ("inc_active", "dec_active", "inc_global_pull", "inc_park", "inc_remote_schedule")

# AddressSanitizer aborts the process on an allocation it cannot satisfy
# instead of letting it fail, so tests that ask for one cannot run under it.
needs_failing_allocations = pytest.mark.skipif(
    "address" in os.environ.get("QUORVEL_SANITIZE", ""),
    reason="AddressSanitizer aborts on an allocation it cannot satisfy",
)

# AddressSanitizer keeps freed memory in quarantine and pads every allocation,
# so resident size says nothing of what the module holds.
needs_meaningful_resident_size = pytest.mark.skipif(
    "address" in os.environ.get("QUORVEL_SANITIZE", ""),
    reason="AddressSanitizer's quarantine and redzones make resident size meaningless",
)


class Index:
    """An object that is an integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class IndexRaising:
    """An object whose index conversion fails."""

    def __index__(self):
        raise LookupError("no index")


class IntSub(int):
    """An int subclass converts by its value; its __index__ must not be consulted."""

    def __index__(self):
        raise AssertionError("__index__ of an int subclass was called")


class EqualToAll:
    """A future stand-in equal to everything, counting how often it is asked: only
    identity may match a waiter's future."""

    def __init__(self, name=""):
        self.name = name
        self.asked = 0

    def __eq__(self, other):
        self.asked += 1
        return True

    __hash__ = object.__hash__

    def __repr__(self):
        return f"EqualToAll({self.name!r})"


# A waiter that is a tuple subclass with fields.
Pair = namedtuple("Pair", "token future")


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


# --- conversions, as the interpreter and the binding frame perform them -----------------

def _converted(param, convert):
    try:
        return convert()
    except BaseException as exc:
        with suppress(BaseException):
            exc.add_note(f"while processing '{param}'")
        raise


def to_u64(value, param):
    def convert():
        number = operator.index(value)
        if number < 0:
            raise OverflowError(NEGATIVE_TO_UNSIGNED)
        if number > U64_MAX:
            raise OverflowError(TOO_BIG_FOR_UNSIGNED)
        return number

    return _converted(param, convert)


def to_i64(value, param):
    def convert():
        number = operator.index(value)
        if not I64_MIN <= number <= I64_MAX:
            raise OverflowError(TOO_BIG_FOR_LONG)
        return number

    return _converted(param, convert)


def to_instance(value, cls, param):
    def convert():
        if not issubclass(type(value), cls):
            expected = cls.__qualname__
            if value is None:
                raise TypeError(f"'None' is not an instance of '{expected}'")
            actual = type(value).__qualname__
            raise TypeError(f"'{actual}' object is not an instance of '{expected}'")
        return value

    return _converted(param, convert)


def to_pair(value, param):
    to_instance(value, tuple, param)

    def convert():
        length = tuple.__len__(value)
        if length != 2:
            raise ValueError(f"expected tuple of length 2, but got tuple of length {length}")
        return tuple.__getitem__(value, 0), tuple.__getitem__(value, 1)

    return _converted(param, convert)


# --- comparison ------------------------------------------------------------------------

def same(actual, expected):
    """Structural equality where containers must match in type and objects in identity."""
    if type(expected) in (tuple, list):
        return (type(actual) is type(expected) and len(actual) == len(expected)
                and all(same(a, e) for a, e in zip(actual, expected)))
    if type(expected) is int:
        return type(actual) is int and actual == expected
    return actual is expected


def agrees(actual, expected):
    """Two outcomes agree: the same exception, or results that are the same()."""
    if expected[0] == "raised":
        return actual == expected
    return actual[0] == "returned" and same(actual[1], expected[1])
