import gc
import time
import weakref

import pytest

from support import CHANNEL_CLOSED, HANG_SECONDS, Index, run_threads



def accepted_count(ch, limit):
    """How many fresh objects `ch` takes before refusing one, looking at most `limit` far."""
    for n in range(limit):
        if not ch.try_send(object()):
            return n
    return limit


def drain(ch, limit=200_000):
    """Receives until `ch` is empty, or closed and drained."""
    items = []
    try:
        for _ in range(limit):
            has_item, item = ch.try_recv()
            if not has_item:
                return items
            items.append(item)
    except RuntimeError as exc:
        assert exc.args == (CHANNEL_CLOSED,) and ch.is_closed()
        return items
    raise AssertionError(f"still receiving after {limit} items")


@pytest.mark.parametrize(
    "args, kwargs, capacity",
    [
        ((0,), {}, None),
        ((1,), {}, 1),
        ((2**64 - 1,), {}, None),
        ((True,), {}, 1),
        ((Index(3),), {}, 3),
        ((), {"maxsize": 4}, 4),
    ],
    ids=["unbounded", "one", "max", "bool", "index", "keyword"],
)
def test_maxsize_sets_the_capacity(core, args, kwargs, capacity):
    # A channel that reserved its capacity up front could not be built for
    # 2**64 - 1, let alone many of them.
    channels = [core.FastChannel(*args, **kwargs) for _ in range(100)]
    ch = channels[0]
    assert not ch.is_closed() and ch.qsize() == 0
    probe = 2000
    assert accepted_count(ch, probe) == (probe if capacity is None else capacity)
    assert ch.qsize() == (probe if capacity is None else capacity)


def test_items_come_out_in_send_order_then_empty(core):
    ch = core.FastChannel(0)
    a, b, c = object(), object(), object()
    for item in (a, b, c):
        assert ch.try_send(item) is True
    assert ch.qsize() == 3
    for item, left in ((a, 2), (b, 1), (c, 0)):
        has_item, got = ch.try_recv()
        assert has_item is True and got is item
        assert ch.qsize() == left
    assert ch.try_recv() == (False, None)


def test_full_channel_refuses_until_an_item_leaves(core):
    ch = core.FastChannel(1)
    a, b = object(), object()
    assert ch.try_send(a) is True
    assert ch.try_send(b) is False
    assert ch.qsize() == 1
    has_item, got = ch.try_recv()
    assert has_item and got is a
    assert ch.try_send(b) is True
    has_item, got = ch.try_recv()
    assert has_item and got is b


def test_received_none_differs_from_empty(core):
    ch = core.FastChannel(0)
    assert ch.try_recv() == (False, None)
    assert ch.try_send(None) is True
    result = ch.try_recv()
    assert type(result) is tuple and result == (True, None)
    assert ch.try_recv() == (False, None)


def test_empty_answers_stay_plain_equal_tuples_after_the_threads_that_got_them_end(core):
    # Where threads run at once each thread answers with a tuple of its own,
    # which its end gives up: an answer kept past that end, the main thread's
    # answers before and after, all must stay whole.
    ch = core.FastChannel(0)
    before = ch.try_recv()
    kept = []
    run_threads(lambda i: kept.extend([ch.try_recv(), core.FastChannel(0).try_recv()]), 4)
    gc.collect()
    answers = [before, ch.try_recv(), *kept]
    assert len(answers) == 10
    for answer in answers:
        assert type(answer) is tuple and answer == (False, None)


def test_closed_channel_refuses_sends_even_when_full_and_drains(core):
    ch = core.FastChannel(2)
    a, b = object(), object()
    ch.try_send(a)
    ch.try_send(b)
    assert ch.close() is None
    assert ch.is_closed() is True
    with pytest.raises(RuntimeError) as info:
        ch.try_send(object())
    assert info.value.args == (CHANNEL_CLOSED,)
    assert ch.qsize() == 2

    has_item, got = ch.try_recv()
    assert has_item and got is a
    assert ch.qsize() == 1
    # Room again, still refused.
    with pytest.raises(RuntimeError, match=CHANNEL_CLOSED):
        ch.try_send(object())
    has_item, got = ch.try_recv()
    assert has_item and got is b
    assert ch.qsize() == 0
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            ch.try_recv()
        assert info.value.args == (CHANNEL_CLOSED,)
    assert ch.close() is None
    assert ch.is_closed() is True


def test_closed_empty_channel_raises_on_receive(core):
    ch = core.FastChannel(0)
    ch.close()
    ch.close()
    with pytest.raises(RuntimeError, match=CHANNEL_CLOSED):
        ch.try_recv()
    with pytest.raises(RuntimeError, match=CHANNEL_CLOSED):
        ch.try_send(None)
    assert ch.qsize() == 0


@pytest.mark.parametrize("refusal", ["full", "closed"])
def test_refused_send_keeps_no_reference(core, refusal):
    ch = core.FastChannel(1)
    kept = object()
    ch.try_send(kept)
    if refusal == "closed":
        ch.close()

    class Item:
        pass

    item = Item()
    alive = weakref.ref(item)
    if refusal == "full":
        assert ch.try_send(item) is False
    else:
        with pytest.raises(RuntimeError, match=CHANNEL_CLOSED):
            ch.try_send(item)
    # The traceback of the caught error may hold frames, not the item.
    del item
    gc.collect()
    assert alive() is None
    assert ch.qsize() == 1
    has_item, got = ch.try_recv()
    assert has_item and got is kept


@pytest.mark.parametrize("close_first", [False, True])
def test_teardown_releases_queued_items_once_front_to_back(core, finalised, close_first):
    ch = core.FastChannel(0)
    for name in "abcde":
        ch.try_send(finalised.make(name))
    has_item, first = ch.try_recv()
    assert has_item
    if close_first:
        ch.close()
    del ch
    assert finalised.order == list("bcde")
    del first, has_item
    assert finalised.order == list("bcdea")


@pytest.mark.parametrize("capacity", [0, 2**64 - 1])
def test_storage_growth_and_wraparound_keep_order(core, capacity):
    ch = core.FastChannel(capacity)
    sent = received = 0
    out = []

    def step(sends, recvs):
        nonlocal sent, received
        for _ in range(sends):
            assert ch.try_send(sent) is True
            sent += 1
        for _ in range(recvs):
            has_item, item = ch.try_recv()
            assert has_item
            out.append(item)
            received += 1
        assert ch.qsize() == sent - received

    # Grow while the front keeps moving, so growth happens with a wrapped ring.
    while sent - received < 3000:
        step(3, 2)
    # Steady state: the ring wraps many times at one size.
    for _ in range(5000):
        step(2, 2)
    while sent - received >= 3:
        step(1, 3)
    step(0, sent - received)
    assert ch.try_recv() == (False, None)
    assert out == list(range(sent))


def test_bounded_capacity_holds_while_the_ring_wraps(core):
    capacity = 100
    ch = core.FastChannel(capacity)
    expected = 0
    next_item = 0
    for shift in (1, 7, 37, 63, 99, 100):
        while ch.try_send(next_item):
            next_item += 1
        assert ch.qsize() == capacity
        for _ in range(shift):
            has_item, item = ch.try_recv()
            assert has_item and item == expected
            expected += 1
        assert ch.qsize() == capacity - shift
    assert drain(ch) == list(range(expected, next_item))


@pytest.mark.parametrize("maxsize", [0, 64])
def test_threads_with_close_racing_senders_deliver_each_accepted_item_once(core, maxsize):
    senders, receivers = 4, 3
    per_sender = 25_000
    ch = core.FastChannel(maxsize)
    accepted = [[] for _ in range(senders)]
    refused = [[] for _ in range(senders)]
    got = [[] for _ in range(receivers)]
    deadline = time.monotonic() + HANG_SECONDS

    def send(i):
        sender = i
        for seq in range(per_sender):
            # The first sender closes the channel halfway while the others
            # are still sending.
            if sender == 0 and seq == per_sender // 2:
                ch.close()
            item = (sender, seq)
            try:
                while not ch.try_send(item):
                    assert time.monotonic() < deadline, "receivers stopped taking items"
                    time.sleep(0)
            except RuntimeError as exc:
                refused[sender].append((seq, exc.args))
            else:
                accepted[sender].append(seq)

    def receive(i):
        mine = got[i]
        while True:
            assert time.monotonic() < deadline, "the channel never ran dry after closing"
            try:
                has_item, item = ch.try_recv()
            except RuntimeError as exc:
                assert exc.args == (CHANNEL_CLOSED,)
                return
            if has_item:
                mine.append(item)
            else:
                time.sleep(0)

    def body(i):
        if i < senders:
            send(i)
        else:
            receive(i - senders)

    run_threads(body, senders + receivers)
    # Under a free-threaded interpreter a send that passed the closed test
    # may land after the receivers have seen the channel closed and drained.
    leftovers = drain(ch)

    for sender in range(senders):
        done = accepted[sender]
        # Nothing is accepted after the first refusal: closing is final.
        assert done == list(range(len(done)))
        assert [seq for seq, _ in refused[sender]] == list(range(len(done), per_sender))
        assert all(args == (CHANNEL_CLOSED,) for _, args in refused[sender])
    assert len(accepted[0]) == per_sender // 2

    for mine in got:
        last = {}
        for sender, seq in mine:
            assert seq > last.get(sender, -1), "a receiver saw one sender's items out of order"
            last[sender] = seq
    delivered = [item for mine in got for item in mine] + leftovers
    assert len(delivered) == len(set(delivered))
    assert set(delivered) == {(s, seq) for s in range(senders) for seq in accepted[s]}
