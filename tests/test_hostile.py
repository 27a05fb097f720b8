"""What pure Python code can do to the module without bringing the process down.

Instances made without their constructor, chains of objects far deeper than
any stack, and allocations that fail halfway through a call.  Anything that
could crash runs in a child process, so that a crash is a failed test rather
than the end of the run.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from support import (CLASS_TABLE, HANG_SECONDS, needs_address_space_limit,
                     needs_failing_allocations, needs_meaningful_resident_size,
                     needs_objects_from_malloc, needs_unsanitised_stack_switches)
from quorvel import _quorvel_core as core


def run_child(code, timeout=120, env=None):
    """Runs `code` in a fresh interpreter, with `env` added to the environment;
    returns its stdout, failing on a crash."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=None if env is None else os.environ | env)
    assert proc.returncode == 0, (
        f"child exited with {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}")
    return proc.stdout


@pytest.mark.parametrize("cls", CLASS_TABLE, ids=lambda cls: cls.name)
def test_instance_made_without_its_constructor_refuses_every_method(cls):
    cls_name = cls.name
    calls = [method.valid_call for method in cls.methods]
    out = run_child(f"""
        from quorvel import _quorvel_core as core
        core.{cls_name}.__new__ = staticmethod(lambda c, *a, **k: object.__new__(c))
        bare = {cls.valid_call}
        for call in {calls!r}:
            try:
                eval("bare." + call)
            except TypeError as exc:
                print(call, "|", exc)
            else:
                print(call, "| no error")
        del bare  # its teardown has no state to release
        print("alive")
    """)
    lines = out.splitlines()
    assert lines[-1] == "alive"
    expected = (f"{cls_name} object has no native state: "
                f"it was not created by calling {cls_name}()")
    assert lines[:-1] == [f"{call} | {expected}" for call in calls]


def test_pool_refuses_a_metrics_object_made_without_its_constructor():
    out = run_child("""
        from quorvel import _quorvel_core as core
        core.AtomicMetrics.__new__ = staticmethod(lambda c, *a: object.__new__(c))
        pool = core.NativeWorkerPool(2)
        try:
            pool.set_metrics(core.AtomicMetrics(2))
        except TypeError as exc:
            print(exc)
        pool.push_local(0, "task")
        print(pool.pop_work(0))
    """)
    assert out.splitlines() == [
        "AtomicMetrics object has no native state: it was not created by calling AtomicMetrics()",
        "task",
    ]


# Each builds a chain of `n` links in which every link holds the next one,
# with a marker object queued behind it, and returns the head.
CHAINS = {
    "channel in a channel": """
        def link(inner, marker):
            ch = core.FastChannel(0)
            ch.try_send(inner)
            ch.try_send(marker)
            return ch
    """,
    "pool in a global queue": """
        def link(inner, marker):
            pool = core.NativeWorkerPool(1)
            pool.push_global(inner)
            pool.push_global(marker)
            return pool
    """,
    "pool in a remote queue": """
        def link(inner, marker):
            pool = core.NativeWorkerPool(1)
            pool.push_local(0, inner)
            pool.push_local(0, marker)
            return pool
    """,
    "pool in a local queue": """
        def link(inner, marker):
            pool = core.NativeWorkerPool(1)
            pool.push_global(0)
            pool.push_global(inner)
            pool.push_global(marker)
            assert pool.pop_work(0) == 0  # the other two now wait in local queue 0
            return pool
    """,
    "wait group in a waiter": """
        def link(inner, marker):
            wg = core.RawAsyncWaitGroup()
            wg.add(1)
            wg.register_waiter((inner, marker))
            return wg
    """,
}


# Child-side helpers: markers that log their release, and a body run either on
# the main thread or on a thread with a small stack.
MARKED = """
        import threading
        from quorvel import _quorvel_core as core

        released = []

        class Marker:
            def __init__(self, i):
                self.i = i

            def __del__(self):
                released.append(self.i)

        def build(links):
            head = 0
            for i in range(links):
                head = link(head, Marker(i))
            return head

        def on_stack(body, stack):
            if stack is None:
                return body()
            threading.stack_size(stack)
            t = threading.Thread(target=body)
            t.start()
            t.join()
"""
THREAD_STACKS = pytest.mark.parametrize("thread_stack", [None, 256 * 1024],
                                        ids=["main thread", "256 KiB thread"])


@THREAD_STACKS
@pytest.mark.parametrize("chain", CHAINS)
def test_long_chain_tears_down_on_a_small_stack(chain, thread_stack):
    links = 100_000 if thread_stack is None else 20_000
    out = run_child(CHAINS[chain] + MARKED + f"""
        def build_and_drop():
            head = build({links})
            del head

        on_stack(build_and_drop, {thread_stack!r})
        # Every marker released, each once.
        assert sorted(released) == list(range({links})), len(released)
        print("released", len(released))
    """)
    assert out.split() == ["released", str(links)]


@THREAD_STACKS
@pytest.mark.parametrize("deep", [False, True],
                         ids=["in a channel's teardown", "all along a long chain's teardown"])
@pytest.mark.parametrize("chain", CHAINS)
def test_chain_dropped_by_a_finaliser_inside_a_teardown_is_gone_before_it_goes_on(
        chain, deep, thread_stack):
    # Each finaliser drops a chain far deeper than one teardown may nest, in
    # which the marker of the last link is the last to go.  Deep in a long
    # chain, the finalisers run at every depth down to where teardowns park.
    links = 100_000 if thread_stack is None else 20_000
    out = run_child(CHAINS[chain] + MARKED + f"""
        seen = []

        class Dropper:
            def __del__(self):
                before = len(released)
                head = build(2_000)
                del head
                seen.append(len(released) - before)

        def wrap(inner, dropper):
            ch = core.FastChannel(0)
            ch.try_send(inner)
            if dropper:
                ch.try_send(Dropper())
            return ch

        def body():
            head = wrap(0, True)
            for i in range({links} if {deep!r} else 0):
                head = wrap(head, i % 1_000 == 0)
            del head

        on_stack(body, {thread_stack!r})
        print(len(seen), *sorted(set(seen)))
    """)
    finalisers = 1 + (links // 1_000 if deep else 0)
    assert out.split() == [str(finalisers), "2000"]


# The chain's markers hand over to another greenlet as they go, which drops
# chains of its own whose markers hand back, so that each greenlet's teardown
# stops halfway with links parked, over and over, in both orders.  Either may
# run links the other parked and stop halfway through them in turn; so what
# is checked is that once both are done every link went, once.  The other
# greenlet starts near the top of the stack: one started deep inside the
# teardown would have little stack of its own, where the interpreter defers
# deallocations of its own that greenlet cannot carry across a switch.
SWITCHING = """
        import greenlet

        stop = False
        dropped = []  # (chain, link) of the other greenlet's chains
        chains = 0

        class Marker:
            def __init__(self, i):
                self.i = i if greenlet.getcurrent() is main else (chains, i)
                self.log = released if greenlet.getcurrent() is main else dropped

            def __del__(self):
                self.log.append(self.i)
                if self.log is released and self.i % 100 == 0 and not stop:
                    other.switch()
                elif self.log is dropped and self.i[1] % 100 == 0 and not stop:
                    main.switch()

        def other_body():
            global chains
            main.switch()
            while not stop:
                head = build(1_000)
                chains += 1
                del head

        def start_other():
            global main, other
            main = greenlet.getcurrent()
            other = greenlet.greenlet(other_body)
            other.switch()
"""


@needs_unsanitised_stack_switches
@THREAD_STACKS
@pytest.mark.parametrize("chain", CHAINS)
def test_chain_torn_down_across_greenlet_switches_frees_every_link_once(chain, thread_stack):
    pytest.importorskip("greenlet", reason="switching stacks mid-teardown needs greenlet")
    links = 100_000 if thread_stack is None else 20_000
    out = run_child(CHAINS[chain] + MARKED + SWITCHING + f"""
        def body():
            global stop
            start_other()
            head = build({links})
            del head
            stop = True
            other.switch()
            print(other.dead, chains, sorted(released) == list(range({links})),
                  sorted(dropped) == [(c, i) for c in range(chains) for i in range(1_000)])

        on_stack(body, {thread_stack!r})
    """)
    other_dead, other_chains, main_once, other_once = out.split()
    assert (other_dead, main_once, other_once) == ("True", "True", "True")
    assert int(other_chains) > 1  # it was switched to halfway through many times


FINALISER_PEAK = """
    import os, sys
    from quorvel import _quorvel_core as core

    def drop_chains():
        for _ in range(1_000):
            head = 0
            for _ in range(200):
                ch = core.FastChannel(0)
                ch.try_send(head)
                for i in range(20):
                    ch.try_send(i)
                head = ch
            del head, ch

    class Dropper:
        def __del__(self):
            drop_chains()

    def status(field):  # the high-water mark is this process's own, unlike ru_maxrss
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the high-water mark starts again from here
    except OSError:
        pass
    before = status("VmRSS:")
    if sys.argv[1] == "alone":
        drop_chains()
    else:
        outer = core.FastChannel(0)
        outer.try_send(Dropper())
        del outer
    print((status("VmHWM:") - before) / 2**20)
"""


@needs_meaningful_resident_size
def test_finaliser_inside_a_teardown_peaks_as_it_does_alone():
    # Each of the 1 000 chains it drops takes well under a MiB; were they kept
    # until the outer teardown ended, the peak would be tens of MiB.
    peak = {}
    for where in ("alone", "inside"):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(FINALISER_PEAK), where],
                              capture_output=True, text=True, timeout=120, check=True)
        peak[where] = float(proc.stdout)
    assert peak["inside"] <= 2 * peak["alone"] + 4, peak


def test_items_queued_behind_a_deep_chain_keep_their_order(finalised):
    # Deep enough that part of the chain is torn down later than the rest.
    head = core.FastChannel(0)
    for _ in range(200):
        outer = core.FastChannel(0)
        outer.try_send(head)
        head = outer
    ch = core.FastChannel(0)
    for name in ("a", "b"):
        ch.try_send(finalised.make(name))
    ch.try_send(head)
    ch.try_send(finalised.make("c"))
    del head, outer
    del ch
    assert finalised.order == ["a", "b", "c"]


@needs_failing_allocations
@pytest.mark.parametrize("make", [
    lambda: core.NativeWorkerPool(2**48),
    lambda: core.AtomicMetrics(2**56),
], ids=["NativeWorkerPool", "AtomicMetrics"])
def test_failed_construction_raises_memory_error_and_leaves_the_class_usable(make):
    with pytest.raises(MemoryError):
        make()
    pool = core.NativeWorkerPool(1)
    pool.push_global("t")
    assert pool.pop_work(0) == "t"


# With every allocation failing, the call that would carry an item out must
# fail before the item leaves; afterwards the item is still there.  Tuples
# and lists have free lists that need no allocation, so those are emptied
# first by holding on to what they hand out.
FAILING_ALLOCATION = """
        import _testcapi
        from quorvel import _quorvel_core as core

        try:
            core.AtomicMetrics(2**57)  # creates the internal-fault class beforehand
        except BaseException:
            pass

        def failing(call):
            held = [(i, i) for i in range(100_000)] + [[i] for i in range(100_000)]
            caught = None
            _testcapi.set_nomemory(0)
            try:
                call()
            except BaseException as exc:  # nothing that allocates until the hooks go
                caught = exc
            finally:
                _testcapi.remove_mem_hooks()
            del held
            return "none" if caught is None else type(caught).__name__
"""


@needs_failing_allocations
def test_try_recv_that_cannot_build_its_result_keeps_the_item():
    pytest.importorskip("_testcapi")
    out = run_child(FAILING_ALLOCATION + """
        item = object()
        ch = core.FastChannel(0)
        ch.try_send(item)
        print(failing(ch.try_recv) != "none", ch.qsize(), ch.try_recv() == (True, item))
    """)
    assert out.split()[-3:] == ["True", "1", "True"]


@needs_failing_allocations
@pytest.mark.parametrize("finish", ["done", "add"])
def test_hand_over_that_cannot_build_its_list_keeps_count_and_waiters(finish):
    pytest.importorskip("_testcapi")
    out = run_child(FAILING_ALLOCATION + f"""
        wg = core.RawAsyncWaitGroup()
        wg.add(1)
        token, fut = object(), object()
        wg.register_waiter((token, fut))
        call = wg.done if {finish!r} == "done" else (lambda: wg.add(-1))
        failed = failing(call) != "none"
        # The count is still 1 (a new waiter is stored, not refused) and the
        # first waiter is still there for the call that reaches zero.
        stored = wg.register_waiter((token, "second")) is False
        handed = wg.done()
        print(failed, stored, handed == [(token, fut), (token, "second")])
    """)
    assert out.split()[-3:] == ["True", "True", "True"]


@needs_failing_allocations
def test_hand_over_whose_allocations_fail_from_some_point_fails_whole_or_succeeds_whole():
    # Trials fail done()'s allocations from each position in turn, either
    # just one (the call may still make room for what is stored, if not room
    # to spare, and must then succeed) or all from there on.  Either the call
    # raises MemoryError with the count and waiters kept, or it hands over
    # every waiter in order with no error left behind.
    pytest.importorskip("_testcapi")
    out = run_child("""
        import _testcapi
        from quorvel import _quorvel_core as core

        waiters = [(i, object()) for i in range(200)]

        def trial(at, stop):
            wg = core.RawAsyncWaitGroup()
            wg.add(1)
            for waiter in waiters:
                wg.register_waiter(waiter)
            # Empties the free lists, so that every tuple and list is an allocation.
            held = [(i, i) for i in range(2500)] + [[i] for i in range(100)]
            handed = caught = None
            _testcapi.set_nomemory(at, stop)
            try:
                handed = wg.done()
            except BaseException as exc:  # nothing that allocates until the hooks go
                caught = exc
            finally:
                _testcapi.remove_mem_hooks()
            del held
            if caught is not None:
                assert type(caught) is MemoryError and stop == 0, (at, stop, repr(caught))
                handed = wg.done()
            assert handed == waiters, (at, stop)
            assert wg.register_waiter((0, 0)) is True, (at, stop)
            return "handed over" if caught is None else "MemoryError"

        outcomes = {trial(at, stop) for at in range(300) for stop in (at + 1, 0)}  # 0: no end
        print(*sorted(outcomes))
    """)
    assert out.split() == ["MemoryError", "handed", "over"]


# A thread started before the C heap runs out meets the module for the first
# time after: its teardown state and the C++ runtime's exception state must
# already be there, for the C library aborts the process (status 127) when it
# cannot allocate thread-local storage on first use.  Every object goes through
# malloc, from one arena, so that running the heap out leaves no room anywhere.
@needs_address_space_limit
@needs_objects_from_malloc
@pytest.mark.parametrize("first", ["teardown", "MemoryError"])
def test_first_use_on_a_thread_with_the_heap_exhausted(first):
    out = run_child(f"""
        import os, resource, threading
        from quorvel import _quorvel_core as core

        try:
            core.AtomicMetrics(2**57)  # creates the internal-fault class beforehand
        except BaseException:
            pass
        seen = {{"torn down": False, "MemoryError": False, "exhausted": None}}

        class Item:
            def __del__(self):
                seen["torn down"] = True

        box = [core.FastChannel(0)]
        box[0].try_send(Item())

        def tear_down():
            box[0] = None  # the channel's last reference: its teardown runs here

        # Its array is full, so one more waiter needs a larger one: the C++
        # allocation fails and its exception is caught, with no Python object
        # made on the way (an AtomicMetrics would fail in its object first).
        group = core.RawAsyncWaitGroup()
        group.add(1)
        for _ in range(1024):
            group.register_waiter((1, 2))

        def fail():
            try:
                group.register_waiter((1, 2))
            except MemoryError:
                seen["MemoryError"] = True

        def exhaust(slots, indices):
            # Single allocations of falling sizes into slots made beforehand,
            # down to the smallest block, so that nothing is freed on failure.
            it = iter(indices)
            for bits in tuple(1 << k for k in range(27, 5, -1)):
                for i in it:
                    try:
                        slots[i] = 1 << bits
                    except MemoryError:
                        break
            for i in it:
                try:
                    slots[i] = i * 0.5
                except MemoryError:
                    break
            try:
                probe = [None] * 2, next(it) * 0.5
            except MemoryError:
                return True
            return False

        def body():
            indices = list(range(1_000_000))
            slots = [None] * len(indices)
            with open("/proc/self/statm") as f:
                mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            limits = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (mapped, limits[1]))
            seen["exhausted"] = exhaust(slots, indices)
            if seen["exhausted"]:
                for step in (tear_down, fail) if {first!r} == "teardown" else (fail, tear_down):
                    step()
            slots = None
            resource.setrlimit(resource.RLIMIT_AS, limits)

        t = threading.Thread(target=body)
        t.start()
        t.join()
        print(*seen.values())
    """, env={"PYTHONMALLOC": "malloc", "MALLOC_ARENA_MAX": "1"})
    assert out.split() == ["True", "True", "True"]


# Where threads run at once, a fork stops the world and copies only the
# forking thread: a lock of the module held by any other thread at that
# moment (one handed to a waiter asleep outside the interpreter, say) would
# be held for ever in the child.  Threads hammer a channel, a pool (its
# local, global and metrics locks) and a wait group, 4, 4 and 8 of them
# (the shape that showed it), while the main thread forks; each child uses every one of them.  A child that
# does not end within the bound is counted as hung and killed: the bound
# only ends a hang.  QUORVEL_FORK_CHILDREN raises the count for a run by hand.
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_child_forked_while_threads_use_the_objects_can_use_each():
    children = int(os.environ.get("QUORVEL_FORK_CHILDREN", "20"))
    out = run_child(f"""
        import os, threading, time, warnings
        from quorvel import _quorvel_core as core

        warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running
        ch = core.FastChannel(64)
        pool = core.NativeWorkerPool(2)
        pool.set_metrics(core.AtomicMetrics(2))
        wg = core.RawAsyncWaitGroup()
        stop = threading.Event()
        started = threading.Barrier(17)

        def hammer_channel(k, stopped):
            send, recv = ch.try_send, ch.try_recv
            while not stopped():
                for _ in range(100):
                    send(k), recv()

        def hammer_pool(k, stopped):
            push, push_global, pop, index = pool.push_local, pool.push_global, pool.pop_work, k % 2
            while not stopped():
                for _ in range(100):
                    push(index, k), push_global(k), pop(index), pop(index)

        def hammer_wait_group(k, stopped):
            add, done, register, unregister = wg.add, wg.done, wg.register_waiter, wg.unregister_waiter
            future = object()
            while not stopped():
                for _ in range(100):
                    add(1), register((k, future)), unregister(future), done()

        def hammer(k):
            started.wait()
            (hammer_channel, hammer_pool, hammer_wait_group, hammer_wait_group)[k % 4](k, stop.is_set)

        def use_each():
            marker = object()
            while ch.try_recv()[0]:
                pass
            if ch.try_recv() != (False, None):
                return 2
            if not (ch.try_send(marker) and ch.try_recv() == (True, marker)):
                return 3
            pool.push_local(0, marker)
            while (task := pool.pop_work(0)) is not marker:
                if task is None:
                    return 4
            wg.add(1)
            if wg.register_waiter((0, marker)) is not False or wg.unregister_waiter(marker) is not True:
                return 5
            wg.add(-1)
            return 0

        threads = [threading.Thread(target=hammer, args=(k,)) for k in range(16)]
        for t in threads:
            t.start()
        started.wait()
        outcomes = []
        for _ in range({children}):
            pid = os.fork()
            if pid == 0:
                os._exit(use_each())
            deadline = time.monotonic() + 20
            while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                time.sleep(0.005)
            if ended[0] == 0:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                outcomes.append("hung")
            else:
                outcomes.append(os.waitstatus_to_exitcode(ended[1]))
        stop.set()
        for t in threads:
            t.join()
        print(*outcomes)
    """, timeout=HANG_SECONDS + 20 * children)
    assert out.split() == ["0"] * children

