"""Subscriptions with Python callables: polled and asynchronous deliveries under the
interpreter lock, filters, callback arguments that do not outlive their call, errors that
go to sys.unraisablehook, and subscriptions and subscribers closed while deliveries run."""

import gc
import sys
import threading
import time

import pytest

import pykivcpp
from conftest import millis, wait_for


@pytest.fixture
def tel(topic):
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


def test_asynchronous_callbacks_run_on_a_middleware_thread(tel):
    seen = []
    subscription = tel.cls.staticSubscribeAsync(
        tel.subscriber, tel.cls.staticGetDataEventFilter(),
        lambda sub, event: seen.append((threading.get_ident(), event.data, event.state, event.event)))
    publish(tel, "x")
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


def test_a_filter_on_instance_events_selects_what_a_read_delivers(tel):
    updates = tel.cls.staticGetDataEventFilter().setInstanceEvents({pykivcpp.InstanceEvent.NOT_ALIVE})
    publish(tel, "u")
    assert tel.subscriber.readDataEvents(updates, 10, millis(300)) == []
    everything = tel.cls.staticGetDataEventFilter()
    assert [e.data.getName() for e in tel.subscriber.readDataEvents(everything, 10, millis(1000))] == ["u"]
    with pytest.raises(TypeError):
        tel.subscriber.readDataEvents(None, 10, millis(10))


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
