"""Long runs through one channel and one pool, with memory checked for growth.

QUORVEL_SOAK_ITEMS sets the number of items (ten million for a full soak);
the default keeps the sanitizer and debug-interpreter runs short.  Every item is accounted for, and
after a warm-up the resident size must stay flat: storage is reused, and
nothing is kept per item.
"""

import os
import threading
import time

import pytest

from quorvel import _quorvel_core as core

ITEMS = int(os.environ.get("QUORVEL_SOAK_ITEMS", "200000"))
PRODUCERS = 2
CONSUMERS = 2
IN_FLIGHT = 4096
# Fixed slack for allocator and interpreter noise; a per-item leak of even a
# few bytes over the measured items exceeds it at any soak size worth running.
RSS_SLACK = 8 * 2**20
SANITIZED = bool(os.environ.get("QUORVEL_SANITIZE"))  # its allocator keeps freed memory


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Soak:
    """Producers hand out ids 0..ITEMS-1; consumers tick each id they get."""

    def __init__(self):
        self.seen = [bytearray(ITEMS) for _ in range(CONSUMERS)]
        self.warm = threading.Event()
        self.rss_after_warmup = None
        self.delivered = 0
        self.lock = threading.Lock()

    def record(self, consumer, item):
        self.seen[consumer][item] += 1
        with self.lock:
            self.delivered += 1
            if self.delivered == ITEMS // 10:
                self.rss_after_warmup = resident_bytes()

    def check(self):
        # Read first: the tally below takes a byte per item itself.
        growth = resident_bytes() - self.rss_after_warmup
        totals = bytes(map(sum, zip(*self.seen)))
        assert totals.count(1) == ITEMS, "some item was lost or delivered twice"
        if not SANITIZED:
            assert growth < RSS_SLACK, f"resident size grew by {growth} bytes"


def join_all(threads, timeout):
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "soak threads did not finish"


def run_soak(soak, produce, consume, close):
    """Producers run to the end, then `close` lets the consumers drain and stop.  The
    joins' bounds only end a run that hangs."""
    producers = [threading.Thread(target=produce, args=(p,)) for p in range(PRODUCERS)]
    consumers = [threading.Thread(target=consume, args=(c,)) for c in range(CONSUMERS)]
    for t in producers + consumers:
        t.start()
    join_all(producers, 600)
    close()
    join_all(consumers, 60)
    soak.check()


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_channel_soak_delivers_every_item_once_in_flat_memory():
    channel = core.FastChannel(IN_FLIGHT)
    soak = Soak()
    produced = [0] * PRODUCERS

    def produce(p):
        for item in range(p, ITEMS, PRODUCERS):
            while not channel.try_send(item):
                time.sleep(0)
            produced[p] += 1

    def consume(c):
        while True:
            try:
                ok, item = channel.try_recv()
            except RuntimeError:
                return
            if ok:
                soak.record(c, item)
            else:
                time.sleep(0)

    run_soak(soak, produce, consume, channel.close)
    assert sum(produced) == ITEMS


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_pool_soak_hands_out_every_task_once_in_flat_memory():
    workers = CONSUMERS
    pool = core.NativeWorkerPool(workers)
    soak = Soak()
    in_flight = threading.Semaphore(IN_FLIGHT)

    def produce(p):
        for item in range(p, ITEMS, PRODUCERS):
            in_flight.acquire()
            if item % 3:
                pool.push_global(item)
            else:
                pool.push_local(item % workers, item)

    def work(w):
        while True:
            try:
                task = pool.pop_work(w)
            except core.ThreadPoolClosedError:
                return
            if task is None:
                time.sleep(0)
                continue
            soak.record(w, task)
            in_flight.release()

    run_soak(soak, produce, work, pool.close)
    assert pool.is_drained()
