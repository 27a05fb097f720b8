"""What queues keep resident: a queue of one item costs a small block, and a
drained burst leaves little behind.  Each figure is taken in a fresh child
process against a deque doing the same, with generous bounds."""

import subprocess
import sys
import textwrap

import pytest

from support import needs_meaningful_resident_size

pytestmark = needs_meaningful_resident_size

CHILD = """
    import collections, gc, itertools, json, os, sys
    from quorvel import _quorvel_core as core

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    gc.disable()
    case, ours = sys.argv[1], sys.argv[2] == "ours"
    x = object()
    before = resident()
    if case == "one item each":
        boxes = []
        for _ in range(100_000):
            box = core.FastChannel(0) if ours else collections.deque()
            (box.try_send if ours else box.append)(x)
            boxes.append(box)
    elif case == "pool workers":
        if ours:
            pool = core.NativeWorkerPool(4096)
            for i in range(4096):
                pool.push_local(i, x)
        else:
            boxes = [collections.deque([x]) for _ in range(4096)]
    elif case == "drained bursts":
        boxes = [core.FastChannel(0) if ours else collections.deque() for _ in range(200)]
        for _ in range(3):
            for box in boxes:
                push = box.try_send if ours else box.append
                for _ in itertools.repeat(None, 20_000):
                    push(x)
            for box in boxes:
                pop = box.try_recv if ours else box.popleft
                for _ in itertools.repeat(None, 20_000):
                    pop()
    print(resident() - before)
"""


def resident_growth(case, side):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), case, side],
                          capture_output=True, text=True, timeout=300, check=True)
    return int(proc.stdout)


# The channel and the pool each take about a third of the deque's figure; a
# queue whose first block held 128 values, or that kept the block a burst
# ended in, takes more than the deque.
@pytest.mark.parametrize("case", ["one item each", "pool workers", "drained bursts"])
def test_resident_size_stays_below_a_deques(case):
    ours, deque = resident_growth(case, "ours"), resident_growth(case, "deque")
    assert ours <= 0.75 * deque, (ours, deque)
