"""quorvel._quorvel_core side by side with what a Python user would otherwise use.

One process; every pair runs round by round, ours and the peer alternating
(and swapping which goes first), so that drift in the machine's speed hits
both alike.  Each side reports its median over the rounds with the
interquartile range; ratio = ours / peer, below 1 is faster (or smaller).

Memory is measured in child processes, one per measurement, so that no
earlier allocation of this process is reused and hides a container's cost.

    python benchmarks/bench.py            full run (well under a minute on 2 cores)
    python benchmarks/bench.py --quick    every pair at a tiny size
"""

import argparse
import collections
import concurrent.futures
import gc
import itertools
import json
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

from executor import NativeExecutor  # noqa: E402
from quorvel import _quorvel_core as core  # noqa: E402

try:  # built by tools/bench.sh beside the extension
    import _floor  # noqa: E402
except ImportError:
    _floor = None

# The extension built with real locks (--real-locks), or None.
real_core = None
# The extension built with real locks on the locked channel core
# (--locked-core), or None.
locked_core = None


def load_build(path, package):
    """Loads another build of the extension under another package name; its
    init function is found by the last part of the name, as for any module."""
    import importlib.machinery
    import importlib.util
    name = f"{package}._quorvel_core"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


# The one object every queue holds, so that only the containers differ.
ITEM = object()


class Sizes:
    def __init__(self, quick):
        self.quick = quick
        self.rounds = 3 if quick else 15
        self.ops = 2_000 if quick else 300_000
        self.queue_ops = 2_000 if quick else 50_000  # queue.Queue is slow
        self.batches = 2 if quick else 100  # rounds of 1 000 pushes and pops
        self.waiter_rounds = 20 if quick else 2_000
        self.tasks = 2_000 if quick else 100_000
        self.sleep_tasks = 50 if quick else 1_000  # 1 ms each, on SLEEP_WORKERS
        self.executor_rounds = 2 if quick else 5
        # Even quick, memory needs a few hundred kB per container: a fresh
        # interpreter's heap has free room that a smaller fill can grow
        # into without a page more, and its figure would read 0.
        self.memory_items = 200_000 if quick else 1_000_000
        self.memory_rounds = 1 if quick else 3
        self.burst_items = 200_000 if quick else 10_000_000
        self.idle_seconds = 0.1 if quick else 1.0
        # Footprints: many small queues, a pool's workers, drained bursts, and
        # chains dropped by a finaliser (see FOOTPRINTS).
        self.small_queues = 2_000 if quick else 100_000
        self.pool_workers = 64 if quick else 4_096
        self.burst_queues, self.queue_burst = (20, 2_000) if quick else (1_000, 20_000)
        self.dropped_chains = 20 if quick else 2_000
        self.core_burst_queues, self.core_burst = (20, 2_000) if quick else (200, 20_000)
        self.core_pools, self.core_pool_burst = (4, 5_000) if quick else (64, 50_000)
        self.contention_items = 500 if quick else 20_000  # per sending thread


def check(condition, what):
    if not condition:
        raise SystemExit(f"bench.py: wrong result: {what}")


# ---- timed bodies: each returns nanoseconds per operation


def timed(body, count):
    gc.collect()
    start = time.perf_counter_ns()
    body()
    return (time.perf_counter_ns() - start) / count


def compiled(source, **names):
    namespace = dict(globals(), repeat=itertools.repeat, **names)
    exec(source, namespace)
    return namespace["run"]


def statement_loop(setup, stmt, after, **names):
    """A run(n) giving ns per execution of `stmt`, in a loop built as timeit
    builds its own, so that every pair pays the same loop overhead.  `setup`
    makes the object, named `q`; `after` must hold once the loop is done."""
    return compiled(
        "def run(n):\n"
        f"    q = {setup}\n"
        "    x = ITEM\n"
        "    def body():\n"
        "        for _ in repeat(None, n):\n"
        f"            {stmt}\n"
        "    ns = timed(body, n)\n"
        f"    check({after}, {stmt!r})\n"
        "    return ns\n",
        **names,
    )


def channel_pair(maxsize, **names):
    return statement_loop(f"core.FastChannel({maxsize})", "q.try_send(x); q.try_recv()",
                          "q.qsize() == 0 and q.try_send(x) and q.try_recv() == (True, x)", **names)


simple_queue_pair = statement_loop("queue.SimpleQueue()", "q.put_nowait(x); q.get_nowait()",
                                   "q.empty()")
deque_pair = statement_loop("collections.deque()", "q.append(x); q.popleft()", "not q")
queue_pair = statement_loop("queue.Queue(1024)", "q.put_nowait(x); q.get_nowait()", "q.empty()")


BATCH = 1_000
WORKERS = 4
SPREAD = [i % WORKERS for i in range(BATCH)]


def batch_loop(setup, push, pop, untimed, after, **names):
    """A run(batches) giving ns per item of BATCH pushes followed by BATCH
    pops; `untimed` runs after each batch, outside the timing."""
    return compiled(
        "def run(batches):\n"
        f"    q = {setup}\n"
        "    x = ITEM\n"
        "    total = 0\n"
        "    for _ in range(batches):\n"
        "        def body():\n"
        "            for i in SPREAD:\n"
        f"                {push}\n"
        "            for i in SPREAD:\n"
        f"                {pop}\n"
        "        total += timed(body, 1) / BATCH\n"
        f"        {untimed}\n"
        f"    check({after}, {push!r})\n"
        "    return total / batches\n",
        **names,
    )


# A worker whose own queues are empty answers None while others still hold
# part of a batch; what the 1 000 calls left behind is taken untimed.
def pool_batch_loop(**names):
    return batch_loop(f"core.NativeWorkerPool({WORKERS})", "q.push_global(x)", "q.pop_work(i)",
                      "while not q.is_drained(): [q.pop_work(w) for w in range(WORKERS)]",
                      "q.pop_work(0) is None", **names)


pool_batches = pool_batch_loop()
simple_queue_batches = batch_loop("queue.SimpleQueue()", "q.put_nowait(x)", "q.get_nowait()",
                                  "pass", "q.empty()")
floor_batches = batch_loop("_floor.Floor()", "q.fastcall(x)", "q.fastcall(i)", "pass", "True")


def local_pair_loop(**names):
    return statement_loop(f"core.NativeWorkerPool({WORKERS})",
                          "q.push_local(1, x); q.pop_work(1)", "q.is_drained()", **names)


local_pair = local_pair_loop()
inc_park = statement_loop(f"core.AtomicMetrics({WORKERS})", "q.inc_park(1)", "q.get_park(1) == n")
deque_append = statement_loop("collections.deque()", "q.append(x)", "len(q) == n")


def floor_loop(stmt):
    """The same loop around the floor extension's empty methods."""
    return statement_loop("_floor.Floor()", stmt, "True")


def call_batches(setup, stmt, before="pass", after="True"):
    """A run(n) giving ns per `stmt`, timed in batches of BATCH calls with
    `before` run untimed ahead of each, so that no queue grows past a batch
    and every call meets warm, already allocated storage."""
    return compiled(
        "def run(n):\n"
        f"    q = {setup}\n"
        "    x = ITEM\n"
        "    total = 0\n"
        "    batches = max(1, n // BATCH)\n"
        "    gc.collect()\n"
        "    for _ in range(batches):\n"
        f"        {before}\n"
        "        start = time.perf_counter_ns()\n"
        "        for _ in repeat(None, BATCH):\n"
        f"            {stmt}\n"
        "        total += time.perf_counter_ns() - start\n"
        f"        check({after}, {stmt!r})\n"
        "    return total / (batches * BATCH)\n"
    )


# Every single call within 1.15 of its floor; a counter update, the call
# the pool's workers make most, within 1.05.
SINGLE_TARGETS = {"AtomicMetrics.inc_park": 1.05}

DRAIN_POOL = "while not q.is_drained(): [q.pop_work(w) for w in range(WORKERS)]"

# Each single call beside the empty method of its calling convention, or
# the one that returns the object the call must create: (name, setup,
# before each batch, the call, what holds after a batch, the floor's call).
SINGLE_CALLS = [
    ("FastChannel.try_send", "core.FastChannel(0)", "[q.try_recv() for _ in range(q.qsize())]",
     "q.try_send(x)", "q.qsize() == BATCH", "q.fastcall(x)"),
    ("FastChannel.try_recv, an item", "core.FastChannel(0)",
     "[q.try_send(x) for _ in range(BATCH)]", "q.try_recv()", "q.qsize() == 0", "q.pair()"),
    ("FastChannel.try_recv, empty", "core.FastChannel(0)", "pass", "q.try_recv()",
     "q.qsize() == 0", "q.noargs()"),
    ("FastChannel.qsize", "core.FastChannel(0)", "pass", "q.qsize()", "True", "q.noargs()"),
    ("FastChannel.is_closed", "core.FastChannel(0)", "pass", "q.is_closed()", "True",
     "q.noargs()"),
    ("NativeWorkerPool.push_global", f"core.NativeWorkerPool({WORKERS})", DRAIN_POOL,
     "q.push_global(x)", "not q.is_drained()", "q.fastcall(x)"),
    ("NativeWorkerPool.pop_work, nothing queued", f"core.NativeWorkerPool({WORKERS})", "pass",
     "q.pop_work(1)", "q.is_drained()", "q.fastcall(1)"),
    ("NativeWorkerPool.is_drained", f"core.NativeWorkerPool({WORKERS})", "pass",
     "q.is_drained()", "True", "q.noargs()"),
    ("AtomicMetrics.inc_park", f"core.AtomicMetrics({WORKERS})", "pass", "q.inc_park(1)",
     "True", "q.fastcall(1)"),
    ("AtomicMetrics.get_park", f"core.AtomicMetrics({WORKERS})", "pass", "q.get_park(1)",
     "True", "q.count(1)"),
    ("AtomicMetrics.set_injection_queue_depth", f"core.AtomicMetrics({WORKERS})", "pass",
     "q.set_injection_queue_depth(1, 7)", "q.get_injection_queue_depth(1) == 7",
     "q.fastcall(1, 7)"),
    ("RawAsyncWaitGroup.add", "core.RawAsyncWaitGroup()", "pass", "q.add(1)",
     "q.register_waiter((x, x)) is False", "q.fastcall(1)"),
    ("RawAsyncWaitGroup.done, count stays above 0", "core.RawAsyncWaitGroup()", "q.add(BATCH + 1)",
     "q.done()", "q.done() == []", "q.noargs()"),
]


class PyWaitGroup:
    """The wait group as it would be written in Python."""

    def __init__(self):
        self._lock = threading.Lock()
        self._count = 0
        self._waiters = []

    def add(self, delta):
        with self._lock:
            count = self._count + delta
            if count < 0:
                raise RuntimeError("WaitGroup counter went negative: add() with negative delta")
            self._count = count
            if count:
                return None
            waiters, self._waiters = self._waiters, []
            return waiters

    def done(self):
        with self._lock:
            if self._count == 0:
                raise RuntimeError("WaitGroup counter went negative: too many done() calls")
            self._count -= 1
            if self._count:
                return None
            waiters, self._waiters = self._waiters, []
            return waiters

    def register_waiter(self, waiter):
        with self._lock:
            if self._count == 0:
                return True
            self._waiters.append(waiter)
            return False


def wait_group_add_done(make):
    return statement_loop("make()", "q.add(1); q.done()",
                          "q.register_waiter((None, None)) is True", make=make)


WAITERS = [(i, object()) for i in range(100)]


def hand_over_rounds(setup, add, register, finish):
    """A run(rounds) giving ns per round: `add`, one `register` for each
    waiter `w` of WAITERS, then `finish`, which must hand all of them over."""
    return compiled(
        "def run(rounds):\n"
        f"    q = {setup}\n"
        "    handed = 0\n"
        "    def body():\n"
        "        nonlocal handed\n"
        "        for _ in repeat(None, rounds):\n"
        f"            {add}\n"
        "            for w in WAITERS:\n"
        f"                {register}\n"
        f"            handed += len({finish})\n"
        "    ns = timed(body, rounds)\n"
        "    check(handed == rounds * len(WAITERS), 'hand-over count')\n"
        "    return ns\n"
    )


def wait_group_hand_over(make):
    return hand_over_rounds(f"{make}()", "q.add(1)", "q.register_waiter(w)", "q.done()")


# The floor's hand-over is a fresh list of fresh pairs.
floor_hand_over = hand_over_rounds("_floor.Floor()", "q.fastcall(1)", "q.fastcall(w)",
                                   "q.pairs(len(WAITERS))")


# ---- contention: threads on one queue at once, FastChannel(0) against
# SimpleQueue.  Only an interpreter without the global lock runs them at
# once; with it, these rows show what contention for that lock costs.
#
# The item is immortal (a small int): one ordinary object that every thread
# sends and receives would add its reference count as one more line that
# all of them write, on both sides, where a program's items are objects of
# their own.
#
# Producers each send their items and then one stop marker; a consumer ends
# at the first marker it takes.  There is a marker for every consumer and the
# queue is FIFO, so the last one comes out after every item: the run ends on
# counts, never on a time.  FastChannel's consumers spin on try_recv (the
# module has no blocking receive); SimpleQueue's block in get().
#
# On an interpreter without the global lock, a loop that names a shared
# object (a global, a closure cell) takes a reference to it on every pass,
# and that object's count line moves between all the threads: 8 threads
# paid 440-460 ns a pass against 20 through a local.  So every body gets
# what its loop uses as arguments, and binds it to locals.  Each thread reads
# its own clock after the common start (a main thread that reads it can be
# descheduled past a whole run); the time is from the first thread's start
# to the last one's end, per item.

IMMORTAL_ITEM = 1


def producer(method):
    """A body that sends n items with q.<method>, then the stop marker."""
    def body(q, n, stop, repeat):
        send = getattr(q, method)
        x = IMMORTAL_ITEM
        for _ in repeat(None, n):
            send(x)
        send(stop)
        return 0

    return body


channel_producer = producer("try_send")
simple_queue_producer = producer("put")


def channel_consumer(q, n, stop, repeat):
    recv = q.try_recv
    got = 0
    while True:
        ok, item = recv()
        if ok:
            if item is stop:
                return got
            got += 1


def simple_queue_consumer(q, n, stop, repeat):
    get = q.get
    got = 0
    while (item := get()) is not stop:
        got += 1
    return got


def channel_send_receive(q, n, stop, repeat):
    send, recv = q.try_send, q.try_recv
    x = IMMORTAL_ITEM
    for _ in repeat(None, n):
        send(x)
        ok, _ = recv()
        while not ok:  # every thread sent first, so not expected; but not assumed
            ok, _ = recv()
    return n


def simple_queue_send_receive(q, n, stop, repeat):
    put, get = q.put, q.get
    x = IMMORTAL_ITEM
    for _ in repeat(None, n):
        put(x)
        get()
    return n


def on_threads(make, bodies, senders, empty):
    """A run(n) giving wall ns per item: one thread per body, each running
    body(q, n, stop, repeat) on one queue q = make(), all started at once;
    the bodies' results must add up to the n items of each of the `senders`,
    and empty(q) must hold at the end."""
    def run(n):
        q = make()
        stop = object()
        results = []
        start = threading.Barrier(len(bodies))

        def thread(body, clock=time.perf_counter_ns, repeat=itertools.repeat):
            start.wait()
            began = clock()
            got = body(q, n, stop, repeat)
            results.append((began, clock(), got))

        threads = [threading.Thread(target=thread, args=(body,)) for body in bodies]
        gc.collect()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ns = max(end for _, end, _ in results) - min(began for began, _, _ in results)
        check(sum(got for _, _, got in results) == senders * n and empty(q),
              f"{len(bodies)} threads on {q!r}")
        return ns / (senders * n)

    return run


def contention_rows(sizes):
    free_threaded = not getattr(sys, "_is_gil_enabled", lambda: True)()
    ours = core.FastChannel
    for n, target in ((1, 1.0), (2, 0.6), (4, 0.4), (8, 0.3)):
        # The targets hold where the threads run at once.
        yield (f"contention: {n} producer + {n} consumer threads to a stop marker, FastChannel(0) "
               "spinning on try_recv vs SimpleQueue blocking get", "ns/item",
               on_threads(lambda: ours(0), [channel_producer, channel_consumer] * n, n,
                          lambda q: q.qsize() == 0),
               on_threads(queue.SimpleQueue, [simple_queue_producer, simple_queue_consumer] * n,
                          n, lambda q: q.empty()),
               sizes.contention_items, target if free_threaded else None)
    # Where every thread sends and receives, beside the same code's channel
    # on the locked core (a build with QUORVEL_LOCKED_CHANNEL, --locked-core),
    # both with real locks: on the regular build the lock-free core is the
    # real-lock build's.  Without that build, beside SimpleQueue.
    lock_free = core if free_threaded or real_core is None else real_core
    if locked_core is not None and (free_threaded or real_core is not None):
        peer, peer_name, peer_empty = (lambda: locked_core.FastChannel(0), "the locked core",
                                       lambda q: q.qsize() == 0)
    else:
        peer, peer_name, peer_empty = queue.SimpleQueue, "SimpleQueue", lambda q: q.empty()
    for n in (2, 4, 8):
        yield (f"contention: {n} threads each send then receive, FastChannel(0) vs {peer_name}",
               "ns/item",
               on_threads(lambda: lock_free.FastChannel(0), [channel_send_receive] * n, n,
                          lambda q: q.qsize() == 0),
               on_threads(peer, [channel_send_receive if peer is not queue.SimpleQueue
                                 else simple_queue_send_receive] * n, n, peer_empty),
               sizes.contention_items,
               1.1 if free_threaded and peer is not queue.SimpleQueue else None)


def task(i):
    return i + 1


def sleeping_task(i):
    time.sleep(0.001)
    return i + 1


SLEEP_WORKERS = 8


def executor_run(make, workers=WORKERS, fn=task, submitters=1):
    """With several submitters, each submits its share of the tasks from a
    thread of its own, all started together; the results are gathered once
    every submitter is done."""
    def run(tasks):
        def body():
            with make(workers) as executor:
                if submitters == 1:
                    futures = [executor.submit(fn, i) for i in range(tasks)]
                else:
                    shares = [range(k, tasks, submitters) for k in range(submitters)]
                    lists = [None] * submitters
                    start = threading.Barrier(submitters)

                    def submit_share(k):
                        submit = executor.submit
                        start.wait()
                        lists[k] = [submit(fn, i) for i in shares[k]]

                    threads = [threading.Thread(target=submit_share, args=(k,))
                               for k in range(submitters)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    futures = [f for share in lists for f in share]
                results = [f.result() for f in futures]
            check(sum(results) == tasks * (tasks + 1) // 2, "executor results")

        return timed(body, tasks)

    return run


def idle_cpu_ms(make, seconds):
    """CPU time this process spends while an executor's workers sit idle."""
    with make(WORKERS) as executor:
        # Both executors start a thread per submit that finds none idle.
        gate = threading.Event()
        started = [executor.submit(gate.wait) for _ in range(WORKERS)]
        gate.set()
        check(all(f.result() for f in started), "idle executor runs a task")
        time.sleep(0.05)  # let the workers go to sleep
        start = time.process_time()
        time.sleep(seconds)
        return (time.process_time() - start) * 1e3


# ---- memory: each measurement in a fresh interpreter


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


LOCAL_BATCH = 128  # a local queue is refilled only when empty, 128 at most


def local_queue_workers(items):
    return max(1, items // (LOCAL_BATCH - 1))


def fill(kind, items):
    """Queues about `items` copies of ITEM; returns (container, queued count, before)."""
    x = ITEM
    repeat = itertools.repeat
    if kind == "channel":
        box = core.FastChannel(0)
        before = resident_bytes()
        for _ in repeat(None, items):
            box.try_send(x)
        return box, box.qsize(), before
    if kind == "global":
        box = core.NativeWorkerPool(1)
        before = resident_bytes()
        for _ in repeat(None, items):
            box.push_global(x)
        return box, items, before
    if kind == "local":
        # Closed, every pull moves a full 128 (open, it would move a shrinking
        # share); one of them is returned, so each local queue keeps 127.
        # The global queue gives its storage back as the pulls drain it, so
        # the count starts before it is filled: what it keeps counts too.
        workers = local_queue_workers(items)
        box = core.NativeWorkerPool(workers)
        before = resident_bytes()
        for _ in repeat(None, workers * LOCAL_BATCH):
            box.push_global(x)
        box.close()
        for i in range(workers):
            check(box.pop_work(i) is x, "local fill")
        return box, queued_count(kind, items), before
    if kind.startswith("deque"):
        count = int(kind.split(":")[1])
        box = collections.deque()
        before = resident_bytes()
        for _ in repeat(None, count):
            box.append(x)
        return box, count, before
    raise ValueError(kind)


def memory_child(kind, items):
    gc.disable()
    box, count, before = fill(kind, items)
    after = resident_bytes()
    if kind == "local":
        # Worker 0 finds its own 127 and then a closed pool with an empty
        # global queue, which shows that every task went to a local queue.
        for _ in range(LOCAL_BATCH - 1):
            check(box.pop_work(0) is ITEM, "local queue 0 holds 127")
        try:
            box.pop_work(0)
        except core.ThreadPoolClosedError:
            pass
        else:
            check(False, "the global queue is empty after the local fill")
    print(json.dumps({"bytes_per_item": (after - before) / count, "count": count}))


def burst_child(kind, items):
    """Resident memory a queue keeps once a burst of `items` has drained, as a
    share of what the burst took."""
    gc.disable()
    x = ITEM
    repeat = itertools.repeat
    if kind == "channel":
        box = core.FastChannel(0)
        push, pop, drained = box.try_send, box.try_recv, lambda: box.qsize() == 0
    elif kind == "global":
        box = core.NativeWorkerPool(1)
        push, pop, drained = box.push_global, lambda: box.pop_work(0), box.is_drained
    else:
        raise ValueError(kind)
    before = resident_bytes()
    for _ in repeat(None, items):
        push(x)
    peak = resident_bytes()
    for _ in repeat(None, items):
        pop()
    check(drained(), "burst drained")
    after = resident_bytes()
    print(json.dumps({"kept": (after - before) / (peak - before)}))


def child(mode, *args):
    """Runs this script in `mode` in a fresh interpreter; returns its JSON answer."""
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), mode, *map(str, args)],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout)


def alternate(ours, peer, rounds):
    """Calls both measurements `rounds` times, swapping which goes first."""
    mine, theirs = [], []
    for r in range(rounds):
        sides = [(ours, mine), (peer, theirs)]
        for measure, into in sides if r % 2 == 0 else sides[::-1]:
            into.append(measure())
    return mine, theirs


def queued_count(kind, items):
    return local_queue_workers(items) * (LOCAL_BATCH - 1) if kind == "local" else items


def memory_pair(kind, items, rounds):
    deque_kind = f"deque:{queued_count(kind, items)}"
    return alternate(lambda: child("--memory-child", kind, items)["bytes_per_item"],
                     lambda: child("--memory-child", deque_kind, items)["bytes_per_item"], rounds)


# ---- footprints: what many small or drained queues keep, and the peak of a
# finaliser that drops chains inside a teardown; each side in a fresh
# interpreter, which prints its resident growth in bytes (the finaliser: its
# peak above where it started).

BURSTS = 2  # a drained queue that kept its last block would grow burst by burst


def make_queue(side):
    return {"ours": lambda: core.FastChannel(0), "deque": collections.deque,
            "SimpleQueue": queue.SimpleQueue}[side]()


def put_of(box):
    if isinstance(box, core.FastChannel):
        return box.try_send
    return box.append if isinstance(box, collections.deque) else box.put


def drop_chains(chains):
    """Builds and drops `chains` chains of 200 channels, each link holding 200 items."""
    for _ in range(chains):
        head = 0
        for _ in range(200):
            link = core.FastChannel(0)
            link.try_send(head)
            for _ in itertools.repeat(None, 200):
                link.try_send(ITEM)
            head = link
        del head, link


class ChainDropper:
    def __init__(self, chains):
        self.chains = chains

    def __del__(self):
        drop_chains(self.chains)


def peak_resident_bytes():
    """The high-water mark of this process (not ru_maxrss, which an exec keeps
    from the parent), reset first where the system lets it be."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise SystemExit("bench.py: no VmHWM in /proc/self/status")


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass  # the mark then counts from the start of this process, after its imports


def footprint_child(case, side, n, extra):
    gc.disable()
    x = ITEM
    repeat = itertools.repeat
    reset_peak()
    before = resident_bytes()
    if case == "small":
        boxes = [make_queue(side) for _ in repeat(None, n)]
        for box in boxes:
            put_of(box)(x)
    elif case == "pool":
        if side == "ours":
            pool = core.NativeWorkerPool(n)
            for i in range(n):
                pool.push_local(i, x)
        else:
            boxes = [collections.deque((x,)) for _ in repeat(None, n)]
    elif case == "bursts":
        boxes = [make_queue(side) for _ in repeat(None, n)]
        for _ in range(BURSTS):
            for box in boxes:
                push = put_of(box)
                for _ in repeat(None, extra):
                    push(x)
            for box in boxes:
                pop = box.try_recv if side == "ours" else box.popleft
                for _ in repeat(None, extra):
                    pop()
        check(all(len(b) == 0 if side == "deque" else b.qsize() == 0 for b in boxes), "drained")
    elif case == "finaliser":
        if side == "ours":
            outer = core.FastChannel(0)
            outer.try_send(ChainDropper(n))
            del outer  # the finaliser runs inside the channel's teardown
        else:
            drop_chains(n)
        print(json.dumps(peak_resident_bytes() - before))
        return
    else:
        raise ValueError(case)
    print(json.dumps(resident_bytes() - before))


# (row name, unit, case, peer side, count, extra, divisor, target); None: no
# target, shown for scale.
def footprints(s):
    yield (f"memory: {s.small_queues} one-item FastChannel(0) vs deque", "B/queue",
           "small", "deque", s.small_queues, 0, s.small_queues, 1.0)
    yield (f"memory: {s.small_queues} one-item FastChannel(0) vs SimpleQueue", "B/queue",
           "small", "SimpleQueue", s.small_queues, 0, s.small_queues, None)
    yield (f"memory: pool of {s.pool_workers}, one push_local each, vs deque each", "B/worker",
           "pool", "deque", s.pool_workers, 0, s.pool_workers, 1.0)
    yield (f"memory kept: {s.burst_queues} FastChannel(0) after {BURSTS} drained "
           f"{s.queue_burst}-item bursts vs deque", "B/queue",
           "bursts", "deque", s.burst_queues, s.queue_burst, s.burst_queues, 1.0)
    yield (f"peak: finaliser dropping {s.dropped_chains} chains in a teardown vs alone", "MiB",
           "finaliser", "alone", s.dropped_chains, 0, 2**20, 2.0)


def footprint_pair(case, peer, n, extra, divisor, rounds):
    def side(name):
        return lambda: child("--footprint-child", case, name, n, extra) / divisor

    return alternate(side("ours"), side(peer), rounds)


# ---- what the lock-free core keeps (the core of the free-threaded and
# real-lock builds): a fresh interpreter per side, which prints its resident
# growth in bytes.  The peer of a row with a budget is that budget.

POOL_CYCLES = 3  # a plateau: a pool's queues that kept each burst would grow cycle by cycle


def core_footprint_child(case, side, n, extra):
    gc.disable()
    x = ITEM
    repeat = itertools.repeat
    before = resident_bytes()
    if case == "items":
        boxes = [core.FastChannel(0) for _ in repeat(None, n)]
        for box in boxes:
            push = box.try_send
            for _ in repeat(None, extra):
                push(x)
    elif case == "drained":
        boxes = [core.FastChannel(0) for _ in repeat(None, n)]
        for _ in range(BURSTS):  # every channel holds its burst at once, then drains
            for box in boxes:
                push = box.try_send
                for _ in repeat(None, extra):
                    push(x)
            for box in boxes:
                pop = box.try_recv
                for _ in repeat(None, extra):
                    pop()
        check(all(b.qsize() == 0 for b in boxes), "drained")
    elif case == "pools":
        pools = ([core.NativeWorkerPool(2) for _ in repeat(None, n)] if side == "ours"
                 else [collections.deque() for _ in repeat(None, n)])
        for _ in range(POOL_CYCLES):
            for pool in pools:
                if side == "ours":
                    push, pop = pool.push_local, pool.pop_work
                    for i in range(extra):  # each worker's remote queue, spilling over
                        push(i & 1, x)
                    for i in range(extra):  # the two workers by turns
                        pop(i & 1)
                    while pop(0) is not None or pop(1) is not None:
                        pass  # what one of them pulled into its local queue
                    check(pool.is_drained(), "pool drained")
                else:
                    push, pop = pool.append, pool.popleft
                    for _ in repeat(None, extra):
                        push(x)
                    for _ in repeat(None, extra):
                        pop()
    else:
        raise ValueError(case)
    print(json.dumps(resident_bytes() - before))


# (row name, unit, case, count, extra, divisor, budget or None, target)
def lock_free_footprints(s):
    yield (f"lock-free core: {s.small_queues} one-item FastChannel(0) vs 300 B", "B/queue",
           "items", s.small_queues, 1, s.small_queues, 300, 1.0)
    yield (f"lock-free core: {s.small_queues} nine-item FastChannel(0) vs 600 B", "B/queue",
           "items", s.small_queues, 9, s.small_queues, 600, 1.0)
    yield (f"lock-free core: {s.core_burst_queues} FastChannel(0) after {BURSTS} drained "
           f"{s.core_burst}-item bursts, kept, vs 4 KiB", "B/queue",
           "drained", s.core_burst_queues, s.core_burst, s.core_burst_queues, 4096, 1.0)
    yield (f"lock-free core: {s.core_pools} pools of 2 cycling {s.core_pool_burst}-item bursts "
           "vs a deque each", "MiB", "pools", s.core_pools, s.core_pool_burst, 2**20, None, None)


def core_footprint_pair(case, n, extra, divisor, budget, rounds):
    def side(name):
        return lambda: child("--core-footprint-child", case, name, n, extra) / divisor

    if budget is None:
        return alternate(side("ours"), side("peer"), rounds)
    ours = [side("ours")() for _ in range(rounds)]
    return ours, [budget] * rounds


# ---- the run


def spread(values):
    if len(values) < 4:
        return min(values), max(values)
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def interleave(ours, peer, size, rounds):
    """Runs both for `rounds` rounds, alternating which goes first."""
    ours_times, peer_times = [], []
    ours(max(1, size // 20))  # warm-up: specialisation, first allocations
    peer(max(1, size // 20))
    for r in range(rounds):
        if r % 2 == 0:
            ours_times.append(ours(size))
            peer_times.append(peer(size))
        else:
            peer_times.append(peer(size))
            ours_times.append(ours(size))
    return ours_times, peer_times


def row(name, unit, ours, peer, target):
    """The ratio is the median of the rounds' own ratios (each round's two
    sides ran back to back), with their interquartile range around it: a
    ratio of the two medians could lie outside that range.  A peer measured
    at 0 (a memory figure below a page, say) gives no ratio for its round."""
    mo, mp = statistics.median(ours), statistics.median(peer)
    ratios = [o / p for o, p in zip(ours, peer) if p]
    ratio = statistics.median(ratios) if ratios else None
    return {
        "name": name, "unit": unit, "ours": mo, "ours_spread": spread(ours),
        "peer": mp, "peer_spread": spread(peer), "ratio": ratio,
        "ratio_spread": spread(ratios) if ratio is not None else None, "target": target,
        "met": None if target is None else ratio is not None and ratio <= target,
    }


def pairs(sizes):
    s = sizes
    send_recv = channel_pair(0)
    yield ("FastChannel(0) send+recv vs its floor", "ns/pair",
           send_recv, floor_loop("q.fastcall(x); q.pair()"), s.ops, 1.05)
    yield ("FastChannel(0) send+recv vs SimpleQueue", "ns/pair",
           send_recv, simple_queue_pair, s.ops, 1.25)
    yield ("FastChannel(0) send+recv vs deque", "ns/pair",
           send_recv, deque_pair, s.ops, 1.3)
    yield ("FastChannel(1024) send+recv vs Queue(1024)", "ns/pair",
           channel_pair(1024), queue_pair, s.queue_ops, 0.06)
    yield ("pool 1000 push_global+pop_work vs SimpleQueue", "ns/item",
           pool_batches, simple_queue_batches, s.batches, 1.0)
    yield ("pool 1000 push_global+pop_work vs its floor", "ns/item",
           pool_batches, floor_batches, s.batches, 1.10)
    yield ("pool push_local+pop_work vs SimpleQueue", "ns/pair",
           local_pair, simple_queue_pair, s.ops, 1.0)
    yield ("pool push_local+pop_work vs its floor", "ns/pair",
           local_pair, floor_loop("q.fastcall(1, x); q.fastcall(1)"), s.ops, 1.10)
    yield ("AtomicMetrics.inc_park vs deque.append", "ns/call",
           inc_park, deque_append, s.ops, 1.3)
    add_done = wait_group_add_done(core.RawAsyncWaitGroup)
    yield ("RawAsyncWaitGroup add+done vs Python", "ns/pair",
           add_done, wait_group_add_done(PyWaitGroup), s.ops, 0.18)
    yield ("RawAsyncWaitGroup add+done vs its floor", "ns/pair",
           add_done, floor_loop("q.fastcall(1); q.list()"), s.ops, 1.10)
    yield ("RawAsyncWaitGroup 100 waiters vs Python", "ns/round",
           wait_group_hand_over("core.RawAsyncWaitGroup"), wait_group_hand_over("PyWaitGroup"),
           s.waiter_rounds, 0.3)
    yield ("RawAsyncWaitGroup 100 waiters vs its floor", "ns/round",
           wait_group_hand_over("core.RawAsyncWaitGroup"), floor_hand_over, s.waiter_rounds, 1.10)
    if real_core is not None:
        # The same loops over the extension built with real locks and atomic
        # counters, loaded beside the regular one: what a build for an
        # interpreter without the global lock costs a single thread.
        yield ("real locks vs GIL build: FastChannel(0) send+recv", "ns/pair",
               channel_pair(0, core=real_core), send_recv, s.ops, 1.3)
        yield ("real locks vs GIL build: pool push_local+pop_work", "ns/pair",
               local_pair_loop(core=real_core), local_pair, s.ops, 1.3)
        yield ("real locks vs GIL build: pool 1000 push_global+pop_work", "ns/item",
               pool_batch_loop(core=real_core), pool_batches, s.batches, 1.3)
    yield from contention_rows(s)
    for name, setup, before, stmt, after, floor in SINGLE_CALLS:
        yield (f"{name} vs its floor", "ns/call", call_batches(setup, stmt, before, after),
               call_batches("_floor.Floor()", floor), s.ops, SINGLE_TARGETS.get(name, 1.15))


def run(sizes, only):
    rows = []

    def add(name, unit, o, p, target):
        rows.append(row(name, unit, o, p, target))
        if sys.stderr.isatty():  # progress for whoever watches, not for a log
            print(f"  done: {name}", file=sys.stderr, flush=True)

    for name, unit, ours, peer, size, target in pairs(sizes):
        if only in name:
            add(name, unit, *interleave(ours, peer, size, sizes.rounds), target)
    name = f"executor {sizes.tasks} tasks vs ThreadPoolExecutor(4)"
    if only in name:
        o, p = interleave(executor_run(NativeExecutor),
                          executor_run(concurrent.futures.ThreadPoolExecutor),
                          sizes.tasks, sizes.executor_rounds)
        add(name, "ns/task", o, p, 0.3)
    name = f"executor {sizes.tasks} tasks from 4 submitting threads vs ThreadPoolExecutor(4)"
    if only in name:
        o, p = interleave(executor_run(NativeExecutor, submitters=4),
                          executor_run(concurrent.futures.ThreadPoolExecutor, submitters=4),
                          sizes.tasks, sizes.executor_rounds)
        # The target holds where the submitters run at once.
        free_threaded = not getattr(sys, "_is_gil_enabled", lambda: True)()
        add(name, "ns/task", o, p, 0.15 if free_threaded else None)
    name = f"executor {sizes.sleep_tasks} 1-ms sleeps vs ThreadPoolExecutor({SLEEP_WORKERS})"
    if only in name:
        o, p = interleave(executor_run(NativeExecutor, SLEEP_WORKERS, sleeping_task),
                          executor_run(concurrent.futures.ThreadPoolExecutor, SLEEP_WORKERS,
                                       sleeping_task),
                          sizes.sleep_tasks, sizes.executor_rounds)
        add(name, "ns/task", o, p, 1.0)
    for kind, label in (("channel", "FastChannel"), ("global", "pool global queue"),
                        ("local", "pool local queues")):
        name = f"memory: {label} vs deque"
        if only in name:
            add(name, "B/item", *memory_pair(kind, sizes.memory_items, sizes.memory_rounds), 1.1)
    for kind, label in (("channel", "FastChannel"), ("global", "pool global queue")):
        name = f"memory kept after a drained burst: {label}"
        if only in name:
            kept = [child("--burst-child", kind, sizes.burst_items)["kept"]
                    for _ in range(sizes.memory_rounds)]
            add(name, "share", kept, [1.0] * len(kept), 0.1)
    for name, unit, case, peer, n, extra, divisor, target in footprints(sizes):
        if only in name:
            add(name, unit, *footprint_pair(case, peer, n, extra, divisor, sizes.memory_rounds),
                target)
    if real_core is None and not getattr(sys, "_is_gil_enabled", lambda: True)():
        for name, unit, case, n, extra, divisor, budget, target in lock_free_footprints(sizes):
            if only in name:
                add(name, unit, *core_footprint_pair(case, n, extra, divisor, budget,
                                                     sizes.memory_rounds), target)
    return rows


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


QUICK_MARK = "quick sizes, to show that it runs: these figures mean nothing"


def fmt(value, lo_hi):
    lo, hi = lo_hi
    return f"{value:9.1f} [{lo:.1f}-{hi:.1f}]"


def ratio_digits(ratio, target):
    """Two decimals, or as many more as it takes for a ratio that is not its
    target not to be printed as the target: 0.0604 against 0.06 reads
    0.0604, never 0.06 beside a verdict that it missed."""
    digits = 2
    if target is not None:
        while ratio != target and digits < 6 and f"{ratio:.{digits}f}" == f"{target:.{digits}f}":
            digits += 1
    return digits


def ratio_text(r):
    if r["ratio"] is None:
        return "none (peer 0)"
    digits = ratio_digits(r["ratio"], r["target"])
    lo, hi = r["ratio_spread"]
    return f"{r['ratio']:.{digits}f} [{lo:.{digits}f}-{hi:.{digits}f}]"


def verdict(r):
    if r["ratio"] is None:
        return "n/a"
    return "-" if r["met"] is None else "yes" if r["met"] else "NO"


def print_table(rows, sizes):
    """At quick sizes the table says what it is and gives no targets and no
    verdicts: a figure from a few thousand calls says nothing of either."""
    if sizes.quick:
        print(f"({QUICK_MARK}; no targets, no verdicts)")
    print(f"rounds: {sizes.rounds} (executor {sizes.executor_rounds}, memory "
          f"{sizes.memory_rounds}); spread: interquartile range, or min-max below 4 rounds; "
          "ratio: the median of the rounds' ratios")
    header = f"{'pair':50} {'unit':9} {'ours':>24} {'peer':>24} {'ratio':>22}"
    if not sizes.quick:
        header += f" {'target':>7}  met"
    print(header)
    print("-" * len(header))
    for r in rows:
        line = (f"{r['name']:50} {r['unit']:9} {fmt(r['ours'], r['ours_spread']):>24} "
                f"{fmt(r['peer'], r['peer_spread']):>24} {ratio_text(r):>22}")
        if not sizes.quick:
            target = "-" if r["target"] is None else format(r["target"], ".2f")
            line += f" {target:>7}  {verdict(r)}"
        print(line)


# channel_bench's shapes as its names give them, in the report's order.
NATIVE_SHAPES = [("single", 1, "one thread: send, then receive")]
NATIVE_SHAPES += [("pairs", 2 * n, f"{n} producer + {n} consumer thread{'s' if n > 1 else ''}")
                  for n in (1, 2, 4, 8)]
NATIVE_SHAPES += [("mixed", n, f"mixed: {n} threads, each sends then receives") for n in (2, 4, 8)]
NATIVE_CHANNELS = [("mutex_deque", "mutex+deque"), ("channel_core", "today's core"),
                   ("lock_free", "lock-free")]


def print_native(path, quick):
    with open(path) as f:
        data = json.load(f)
    medians = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        shape, channel = b["run_name"].split("/")[:2]
        medians[shape, b["threads"], channel] = b["ns_per_item"]
    channels = [(key, label) for key, label in NATIVE_CHANNELS
                if any(k[2] == key for k in medians)]
    ratios = [(a, b) for i, (a, _) in enumerate(channels) for b, _ in channels[:i]]
    labels = dict(NATIVE_CHANNELS)
    if quick:
        print(f"({QUICK_MARK})")
    print("native channel: ns per received item over wall time (median); "
          "ratio = time of the first / the second, below 1 is faster")
    header = f"{'shape':45}" + "".join(f" {label:>13}" for _, label in channels)
    header += "".join(f" {labels[a] + ' / ' + labels[b]:>27}" for a, b in ratios)
    print(header)
    for shape, threads, label in NATIVE_SHAPES:
        ns = {key: medians.get((shape, threads, key)) for key, _ in channels}
        line = f"{label:45}" + "".join(
            f" {'-' if ns[key] is None else format(ns[key], '.1f'):>13}" for key, _ in channels)
        line += "".join(f" {'-' if None in (ns[a], ns[b]) else format(ns[a] / ns[b], '.2f'):>27}"
                        for a, b in ratios)
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="every pair at a tiny size (with --native-report: mark the table so)")
    parser.add_argument("--only", default="", metavar="TEXT",
                        help="run only the pairs whose name contains TEXT")
    parser.add_argument("--json", metavar="FILE", help="also write the rows as JSON")
    parser.add_argument("--native-report", metavar="FILE",
                        help="print the table of a channel_bench JSON result and exit")
    parser.add_argument("--real-locks", metavar="SO",
                        help="the extension built with QUORVEL_REAL_LOCKS, for rows beside this one")
    parser.add_argument("--locked-core", metavar="SO",
                        help="the extension built with QUORVEL_REAL_LOCKS and QUORVEL_LOCKED_CHANNEL "
                             "(on a free-threaded interpreter: QUORVEL_LOCKED_CHANNEL), the peer of "
                             "the rows where every thread sends and receives")
    parser.add_argument("--memory-child", nargs=2, metavar=("KIND", "ITEMS"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--burst-child", nargs=2, metavar=("KIND", "ITEMS"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--footprint-child", nargs=4, metavar=("CASE", "SIDE", "N", "EXTRA"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--core-footprint-child", nargs=4,
                        metavar=("CASE", "SIDE", "N", "EXTRA"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args.memory_child[0], int(args.memory_child[1]))
        return
    if args.burst_child:
        burst_child(args.burst_child[0], int(args.burst_child[1]))
        return
    if args.footprint_child:
        case, side, n, extra = args.footprint_child
        footprint_child(case, side, int(n), int(extra))
        return
    if args.core_footprint_child:
        case, side, n, extra = args.core_footprint_child
        core_footprint_child(case, side, int(n), int(extra))
        return
    if args.native_report:
        print_native(args.native_report, args.quick)
        return
    sizes = Sizes(args.quick)
    global real_core, locked_core
    if args.real_locks:
        real_core = load_build(args.real_locks, "real_locks")
    if args.locked_core:
        locked_core = load_build(args.locked_core, "locked_core")
    print(f"CPU: {cpu_model()}, {os.cpu_count()} cpus ({os.process_cpu_count()} usable); "
          f"CPython {sys.version.split()[0]}"
          f"{' (free-threaded)' if not getattr(sys, '_is_gil_enabled', lambda: True)() else ''}"
          f"{'; ' + QUICK_MARK if args.quick else ''}")
    if _floor is None and any(args.only in name and "floor" in name for name, *_ in pairs(sizes)):
        raise SystemExit("bench.py: the floor extension _floor is not importable "
                         "(tools/bench.sh builds it; --only can pick rows that need none)")
    rows = run(sizes, args.only)
    print_table(rows, sizes)
    if args.only in "executor idle":
        idle = sizes.idle_seconds
        print(f"idle: {WORKERS} idle workers for {idle:.1f} s cost {idle_cpu_ms(NativeExecutor, idle):.1f} ms"
              f" of CPU (ThreadPoolExecutor: "
              f"{idle_cpu_ms(concurrent.futures.ThreadPoolExecutor, idle):.1f} ms)"
              f"{' (' + QUICK_MARK + ')' if sizes.quick else ''}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
