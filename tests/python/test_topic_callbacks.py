"""Subscriptions with Python callables: polled and asynchronous deliveries under the
interpreter lock, filters, callback arguments that do not outlive their call, errors that
go to sys.unraisablehook, and subscriptions and subscribers closed while deliveries run."""

import contextlib
import gc
import sys
import threading
import time

import pytest

import pykivcpp
from conftest import SCHEMES, millis, topic_uri, wait_for


@pytest.fixture(params=SCHEMES)
def tel(topic, request):
    t = topic("TelFunction", request.param)
    t.connect()
    return t


@pytest.fixture
def zpb_tel(topic):
    t = topic("TelFunction")
    t.connect()
    return t


def publish(t, *names):
    sample = t.sample()
    for name in names:
        sample.setName(name)
        t.publisher.publish(sample, millis(1000))


def test_polled_callbacks_run_only_inside_poll(tel):
    calls = []
    subscription = tel.cls.staticSubscribe(tel.subscriber, tel.cls.staticGetDataEventFilter(),
                                           lambda sub, event: calls.append((sub, event.getData().getName())))
    assert isinstance(subscription, pykivcpp.Subscription)
    publish(tel, "a", "b")
    time.sleep(0.3)
    assert calls == []
    ran = 0
    deadline = time.monotonic() + 5
    while ran < 2 and time.monotonic() < deadline:
        ran += tel.subscriber.poll(0, millis(100))
    assert ran == 2
    assert [(sub is tel.subscriber, name) for sub, name in calls] == [(True, "a"), (True, "b")]
    subscription.close()


# A DDS publisher in the same process may deliver on its own thread.
def test_asynchronous_callbacks_run_on_a_middleware_thread(zpb_tel):
    seen = []
    subscription = zpb_tel.cls.staticSubscribeAsync(
        zpb_tel.subscriber, zpb_tel.cls.staticGetDataEventFilter(),
        lambda sub, event: seen.append((threading.get_ident(), event.data, event.state, event.event)))
    publish(zpb_tel, "x")
    assert wait_for(lambda: seen)
    thread, data, state, event = seen[0]
    assert thread != threading.get_ident()
    assert data.getName() == "x"
    assert state == pykivcpp.InstanceState.ALIVE
    assert isinstance(event, pykivcpp.InstanceEvent)
    subscription.close()


def test_notifier_is_told_and_the_sample_stays_queued(tel):
    told = []
    subscription = tel.cls.staticSubscribeAsyncNotifier(tel.subscriber, tel.cls.staticGetDataEventFilter(),
                                                        lambda *args: told.append(args))
    publish(tel, "n")
    assert wait_for(lambda: told)
    assert len(told[0]) == 1 and told[0][0] is tel.subscriber
    subscription.close()
    assert [s.getName() for s in tel.subscriber.read(0)] == ["n"]


def test_callback_arguments_end_with_the_call_but_the_sample_stays(tel):
    kept = []
    subscription = tel.cls.staticSubscribeAsync(tel.subscriber, tel.cls.staticGetDataEventFilter(),
                                                lambda sub, event: kept.append((event, event.getData())))
    publish(tel, "kept")
    assert wait_for(lambda: kept)
    subscription.close()
    event, data = kept[0]
    with pytest.raises(pykivcpp.IllegalStateException):
        event.getData()
    with pytest.raises(pykivcpp.IllegalStateException):
        event.hasValidData()
    gc.collect()
    assert data.getName() == "kept"


@contextlib.contextmanager
def zpb_deliveries_held(topic):
    """While inside, the zpb runtime's one delivering thread is held in a callback of another
    topic, so that what is published meanwhile is found waiting together and delivered in one
    run of callbacks."""
    blocker = topic("TelFunction")
    blocker.connect()
    entered, release = threading.Event(), threading.Event()
    subscription = blocker.cls.staticSubscribeAsync(blocker.subscriber, blocker.cls.staticGetDataEventFilter(),
                                                    lambda sub, event: (entered.set(), release.wait(10)))
    publish(blocker, "hold")
    assert entered.wait(10)
    try:
        yield
        # The runtime's publishing thread sends what was published on its own time.
        time.sleep(0.5)
    finally:
        release.set()
        subscription.close()


SUBSCRIBE_ASYNC = {
    "async": lambda t, subscriber, callback: t.cls.staticSubscribeAsync(
        subscriber, t.cls.staticGetDataEventFilter(), callback),
    "notifier": lambda t, subscriber, callback: t.cls.staticSubscribeAsyncNotifier(
        subscriber, t.cls.staticGetDataEventFilter(), callback),
}


# The program lets go of its subscriber between two callbacks (a DDS subscription keeps its
# subscriber open) or in a callback (the rest of that run still comes on zpb), and then makes
# subscribers of other topics of the type: the memory of the one it let go of may be theirs.
@pytest.mark.parametrize("scheme,kind,dropped", [
    ("dds.ps", "async", "between callbacks"),
    ("dds.ps", "notifier", "between callbacks"),
    ("dds.ps", "async", "in a callback"),
    ("zpb.ps", "async", "in a callback"),
    ("zpb.ps", "notifier", "in a callback"),
])
def test_a_callback_receives_its_own_subscriber_once_the_program_let_go_of_it(topic, scheme, kind, dropped):
    t = topic("TelFunction", scheme)
    t.connect()
    program = {"subscriber": t.subscriber}
    t.subscriber = None
    others, after_drop = [], []

    def make_others():
        gc.collect()
        others.extend(t.cls.staticGetSubscriber(t.factory, topic_uri(scheme, "Other"), t.qos, t.properties)
                      for _ in range(10))

    def callback(subscriber, *event):
        if program:
            # The subscriber goes once this call, which holds it, has returned.
            program.clear()
        elif not others:
            make_others()
        else:
            after_drop.append(any(subscriber is other for other in others))
            # This topic's subscriber, not another's.
            subscriber.close()

    subscription = SUBSCRIBE_ASYNC[kind](t, program["subscriber"], callback)
    if dropped == "between callbacks":
        program.clear()
        make_others()
    held = zpb_deliveries_held(topic) if scheme == "zpb.ps" else contextlib.nullcontext()
    with held:
        publish(t, *[f"sample {i}" for i in range(5)])
    assert wait_for(lambda: after_drop)
    time.sleep(0.3)
    assert not any(after_drop)
    for other in others:
        assert other.read(0) == []
    subscription.close()


def deliver_and_keep(t, kind, names):
    """Publishes a sample per name and returns the data of each delivery, taken in the callback
    and kept beyond it, with the names read in the callback."""
    kept, seen = [], []

    def callback(sub, event):
        kept.append(event.getData())
        seen.append(kept[-1].getName())

    subscribe = t.cls.staticSubscribe if kind == "poll" else t.cls.staticSubscribeAsync
    subscription = subscribe(t.subscriber, t.cls.staticGetDataEventFilter(), callback)
    publish(t, *names)
    deadline = time.monotonic() + 10
    while len(kept) < len(names) and time.monotonic() < deadline:
        if kind == "poll":
            t.subscriber.poll(0, millis(100))
        else:
            time.sleep(0.01)
    subscription.close()
    assert seen == list(names)
    return kept


@pytest.mark.parametrize("kind", ["async", "poll"])
def test_samples_kept_beyond_their_callbacks_keep_their_values(tel, kind):
    first = deliver_and_keep(tel, kind, [f"first {i} " + "x" * 40 * i for i in range(5)])
    second = deliver_and_keep(tel, kind, [f"second {i}" for i in range(5)])
    gc.collect()
    assert [d.getName() for d in first] == [f"first {i} " + "x" * 40 * i for i in range(5)]
    assert [d.getName() for d in second] == [f"second {i}" for i in range(5)]
    first[0].setName("changed")
    assert first[0].getName() == "changed" and first[1].getName() == "first 1 " + "x" * 40


def test_an_exception_in_a_callback_goes_to_the_unraisable_hook_and_delivery_goes_on(tel, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))
    names = []

    def callback(sub, event):
        names.append(event.data.getName())
        if len(names) == 1:
            raise ValueError("refused by the test")

    subscription = tel.cls.staticSubscribeAsync(tel.subscriber, tel.cls.staticGetDataEventFilter(), callback)
    publish(tel, "first", "second")
    assert wait_for(lambda: len(names) == 2)
    assert names == ["first", "second"]
    assert len(reported) == 1 and isinstance(reported[0], ValueError)
    subscription.close()


def test_a_subscription_closes_from_inside_its_own_callback(tel):
    calls = []
    holder = {}

    def callback(sub, event):
        calls.append(event.data.getName())
        holder["subscription"].close()

    holder["subscription"] = tel.cls.staticSubscribeAsync(tel.subscriber, tel.cls.staticGetDataEventFilter(),
                                                          callback)
    publish(tel, "one")
    assert wait_for(lambda: calls)
    publish(tel, "two", "three")
    time.sleep(0.3)
    assert calls == ["one"]
    holder.clear()


def test_closing_the_subscriber_while_a_callback_waits_for_the_lock_does_not_deadlock(tel):
    started = threading.Event()
    calls = []

    def callback(sub, event):
        calls.append(1)
        started.set()
        time.sleep(0.05)

    subscription = tel.cls.staticSubscribeAsync(tel.subscriber, tel.cls.staticGetDataEventFilter(), callback)
    stop = threading.Event()

    def flood():
        sample = tel.sample()
        while not stop.is_set():
            tel.publisher.publish(sample, millis(1000))
            time.sleep(0.001)

    publisher = threading.Thread(target=flood)
    publisher.start()
    try:
        assert started.wait(5)
        # This thread holds the interpreter lock while the middleware's thread is about to
        # want it for the next delivery: close and release must give it up.
        done = threading.Event()
        closer = threading.Thread(target=lambda: (tel.subscriber.close(), done.set()))
        closer.start()
        closer.join(10)
        assert done.is_set()
        count = len(calls)
        time.sleep(0.3)
        assert len(calls) == count
    finally:
        stop.set()
        publisher.join()
    del subscription
    tel.subscriber = None
    gc.collect()


def test_dropping_subscription_and_subscriber_under_repeated_collection(topic):
    for _ in range(5):
        t = topic("NetworkStreamStats")
        t.connect()
        got = []
        subscription = t.cls.staticSubscribeAsync(t.subscriber, t.cls.staticGetDataEventFilter(),
                                                  lambda sub, event: got.append(event.data))
        t.publisher.publish(t.sample(), millis(1000))
        assert wait_for(lambda: got)
        del subscription
        t.subscriber = None
        gc.collect()
        gc.collect()
        assert got[0].getValid_packets() == 4294967295


@pytest.mark.parametrize("arguments", [
    lambda t: (None, t.cls.staticGetDataEventFilter(), lambda s, e: None),
    lambda t: (t.subscriber, None, lambda s, e: None),
    lambda t: (t.subscriber, t.cls.staticGetDataEventFilter(), None),
    lambda t: (t.subscriber, t.cls.staticGetDataEventFilter(), 42),
])
def test_subscribing_refuses_what_it_cannot_call_or_reach(topic, arguments):
    t = topic("StartGuidingArgs")
    for subscribe in (t.cls.staticSubscribe, t.cls.staticSubscribeAsync, t.cls.staticSubscribeAsyncNotifier):
        with pytest.raises(TypeError):
            subscribe(*arguments(t))


def test_filter_setters_return_copies_and_properties_change_in_place(topic):
    t = topic("ApplyParamsArgs")
    fresh = t.cls.staticGetDataEventFilter()
    assert (fresh.getInstance(), fresh.getInstanceEvents(), fresh.getInstanceState()) == (
        None, set(), pykivcpp.InstanceState.ANY)
    instance = t.sample()
    with_instance = fresh.setInstance(instance)
    alive = with_instance.setInstanceState(pykivcpp.InstanceState.ALIVE)
    assert with_instance is not fresh and alive is not with_instance
    assert fresh.getInstance() is instance and alive.getInstance() is instance
    assert with_instance.getInstanceState() == pykivcpp.InstanceState.ALIVE
    assert fresh.getInstanceState() == pykivcpp.InstanceState.ANY
    assert alive.state == pykivcpp.InstanceState.ALIVE
    with_instance.state = pykivcpp.InstanceState.NOT_ALIVE
    assert alive.state == pykivcpp.InstanceState.ALIVE
    events = {pykivcpp.InstanceEvent.UPDATE}
    alive.events = events
    events.add(pykivcpp.InstanceEvent.NEW_INSTANCE)
    assert alive.events == {pykivcpp.InstanceEvent.UPDATE}
    assert alive.events is not alive.events
    assert alive.setInstanceEvents(set()).getInstanceEvents() == set()
    alive.instance = None
    assert alive.instance is None
    with pytest.raises(TypeError):
        alive.setInstanceEvents({1})


def test_a_filter_on_instance_events_selects_what_a_read_delivers(zpb_tel):
    updates = zpb_tel.cls.staticGetDataEventFilter().setInstanceEvents({pykivcpp.InstanceEvent.NOT_ALIVE})
    publish(zpb_tel, "u")
    assert zpb_tel.subscriber.readDataEvents(updates, 10, millis(300)) == []
    everything = zpb_tel.cls.staticGetDataEventFilter()
    assert [e.data.getName() for e in zpb_tel.subscriber.readDataEvents(everything, 10, millis(1000))] == ["u"]
    with pytest.raises(TypeError):
        zpb_tel.subscriber.readDataEvents(None, 10, millis(10))


def test_other_threads_run_while_one_waits_in_a_read_or_poll(tel):
    steps = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            steps.append(1)
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        tel.subscriber.poll(1, millis(300))
        tel.subscriber.readDataEvents(tel.cls.staticGetDataEventFilter(), 1, millis(300))
    finally:
        stop.set()
        counter.join()
    assert len(steps) > 50
