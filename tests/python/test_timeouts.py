"""Time-outs and QoS durations as Python gives them, at their boundaries: any duration Python can
express is taken, a timedelta or a float of seconds (one too long for the clock means no bound),
an int and NaN are refused, zero does not wait, and a negative time-out is the middleware's to
refuse."""

import concurrent.futures
import datetime
import threading
import time

import pytest

import pykivcpp
from conftest import (DDS_PROPERTIES, SANITIZER_REPORT, SCHEMES, TOPICS, fill, millis, python_class, reply_within,
                      topic_uri)

PATIENCE = 10 if SANITIZER_REPORT else 1

UNBOUNDED = {"max": datetime.timedelta.max, "huge": datetime.timedelta(days=100000), "inf": float("inf")}


def after(seconds, *actions):
    """Runs the actions one after the other on a thread of its own, `seconds` apart."""
    def run():
        for action in actions:
            time.sleep(seconds)
            action()
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def within(seconds, call):
    """What `call` returns or raises, or "still waiting" when it has not ended in `seconds`."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except Exception as e:
            outcome["raised"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    return outcome if not thread.is_alive() else "still waiting"


@pytest.fixture(params=SCHEMES)
def tel(topic, request):
    t = topic("TelFunction", request.param)
    t.connect()
    t.mrv = t.cls.staticGetMrvSubscriber(t.factory, t.uri, t.qos, t.properties)
    t.everything = t.cls.staticGetDataEventFilter()
    t.subscription = t.cls.staticSubscribe(t.subscriber, t.everything, lambda subscriber, event: None)
    yield t
    t.subscription.close()
    t.mrv = None


def publish_one(t):
    return lambda: t.publisher.publish(t.sample(), millis(1000))


# A wait without a bound ends when what it waits for comes, or when its subscriber closes.
@pytest.mark.parametrize("bound", list(UNBOUNDED), ids=list(UNBOUNDED))
@pytest.mark.parametrize("kind", ["readDataEvents", "poll", "readMostRecent", "publish"])
def test_a_time_out_too_long_for_the_clock_waits_without_a_bound(tel, kind, bound):
    timeout = UNBOUNDED[bound]
    if kind == "readDataEvents":
        after(0.3, publish_one(tel))
        outcome = within(30 * PATIENCE, lambda: len(tel.subscriber.readDataEvents(tel.everything, 1, timeout)))
        assert outcome == {"result": 1}
    elif kind == "poll":
        # A DDS poll takes samples until its time-out: only the close ends this one.
        after(0.3, publish_one(tel), tel.subscriber.close)
        outcome = within(30 * PATIENCE, lambda: tel.subscriber.poll(1, timeout))
        assert outcome == {"result": 1}
    elif kind == "readMostRecent":
        after(0.3, tel.mrv.close)
        outcome = within(30 * PATIENCE, lambda: tel.mrv.readMostRecent(timeout))
        assert isinstance(outcome, dict) and isinstance(outcome.get("raised"), pykivcpp.IllegalStateException)
    else:
        assert within(30 * PATIENCE, lambda: tel.publisher.publish(tel.sample(), timeout)) == {"result": None}


# The most-recent read's case is in the table above.
@pytest.mark.parametrize("kind", ["readDataEvents", "poll"])
def test_a_wait_without_a_bound_ends_when_another_thread_closes_its_subscriber(tel, kind):
    forever = datetime.timedelta.max
    waits = {"readDataEvents": lambda: tel.subscriber.readDataEvents(tel.everything, 1, forever),
             "poll": lambda: tel.subscriber.poll(1, forever)}
    after(0.3, tel.subscriber.close)
    assert within(30 * PATIENCE, waits[kind]) == {"result": [] if kind == "readDataEvents" else 0}


ZERO = {"zero": datetime.timedelta(0), "below a millisecond": datetime.timedelta(microseconds=-1), "float": 0.0}


@pytest.mark.parametrize("zero", list(ZERO), ids=list(ZERO))
def test_a_time_out_of_zero_does_not_wait(tel, zero):
    timeout = ZERO[zero]
    began = time.monotonic()
    assert tel.subscriber.readDataEvents(tel.everything, 0, timeout) == []
    assert tel.subscriber.poll(0, timeout) == 0
    assert tel.mrv.readMostRecent(timeout) == []
    tel.publisher.publish(tel.sample(), timeout)
    assert time.monotonic() - began < 5 * PATIENCE


@pytest.mark.parametrize("negative", [datetime.timedelta(milliseconds=-1), datetime.timedelta.min, float("-inf")],
                         ids=["millisecond", "min", "-inf"])
@pytest.mark.parametrize("kind", ["readDataEvents", "poll", "readMostRecent", "publish"])
def test_a_negative_time_out_is_refused_by_the_middleware(tel, kind, negative):
    calls = {
        "readDataEvents": lambda: tel.subscriber.readDataEvents(tel.everything, 1, negative),
        "poll": lambda: tel.subscriber.poll(1, negative),
        "readMostRecent": lambda: tel.mrv.readMostRecent(negative),
        "publish": lambda: tel.publisher.publish(tel.sample(), negative),
    }
    with pytest.raises(pykivcpp.KivException, match="(?i)negative timeout"):
        calls[kind]()


def test_a_time_out_is_a_timedelta_or_a_number_of_seconds_and_nothing_else(tel):
    for refused in (1, "1", None, True, [1]):
        with pytest.raises(TypeError):
            tel.subscriber.poll(0, refused)


# Every kind of duration Python can give: each entry point takes them all through one conversion.
DURATIONS = {
    "timedelta.max": datetime.timedelta.max,
    "timedelta.min": datetime.timedelta.min,
    "nan": float("nan"),
    "inf": float("inf"),
    "zero": datetime.timedelta(0),
    "large": datetime.timedelta(days=1000),
    "int": 1,
}
CENTURY = datetime.timedelta(days=36500)

# What a QoS object made from each reads back: a century or more is held at a century, the wait
# without bound; minus a century or less at minus a century.
READ_BACK = {"timedelta.max": CENTURY, "timedelta.min": -CENTURY, "nan": ValueError, "inf": CENTURY,
             "zero": datetime.timedelta(0), "large": datetime.timedelta(days=1000), "int": TypeError}
REFUSED = {ValueError: "NaN", TypeError: "incompatible"}


@pytest.mark.parametrize("duration", list(DURATIONS))
@pytest.mark.parametrize("kind", ["Deadline", "Latency", "ReplyTime"])
def test_a_qos_duration_is_taken_as_a_time_out_is(kind, duration):
    make = getattr(pykivcpp, kind)
    if READ_BACK[duration] in REFUSED:
        with pytest.raises(READ_BACK[duration], match=REFUSED[READ_BACK[duration]]):
            make(DURATIONS[duration])
    else:
        assert make(DURATIONS[duration]).getDuration() == READ_BACK[duration]


def received_with(scheme, qos, count=10):
    """How many of `count` fresh TelFunction samples a subscriber made with the QoS list reads
    from a publisher made with the same list."""
    struct = next(s for s in TOPICS if s.name == "TelFunction")
    cls = python_class(struct)
    factory = pykivcpp.QemFactory()
    uri = topic_uri(scheme, struct.name)
    properties = DDS_PROPERTIES if scheme == "dds.ps" else {}
    subscriber = cls.staticGetSubscriber(factory, uri, qos, properties)
    publisher = cls.staticGetPublisher(factory, uri, qos, properties)
    sample = fill(publisher.createDataEntity(), struct)
    everything = cls.staticGetDataEventFilter()
    for _ in range(50 * PATIENCE):
        publisher.publish(sample, millis(200))
        if subscriber.readDataEvents(everything, 1, millis(50)):
            break
    else:
        return 0
    time.sleep(0.05)
    subscriber.read(0)
    for _ in range(count):
        publisher.publish(sample, millis(1000))
    received = 0
    deadline = time.monotonic() + 5 * PATIENCE
    while received < count and time.monotonic() < deadline:
        received += len(subscriber.readDataEvents(everything, count - received, millis(100)))
    return received


# A duration that is no age bound (zero, a century or more, and on DDS one below zero) bounds
# nothing, and one that is keeps fresh samples: none wraps into a bound that drops them, nor makes
# the reader ask for another Deadline than the writer offers. (On zpb a negative bound is one that
# every sample fails; the engine's own tests pin that.)
@pytest.mark.parametrize("duration", [d for d in DURATIONS if READ_BACK[d] not in REFUSED])
@pytest.mark.parametrize("kind", ["Deadline", "Latency"])
@pytest.mark.parametrize("scheme", SCHEMES)
def test_a_subscriber_with_any_age_bound_receives_fresh_samples(scheme, kind, duration):
    if scheme == "zpb.ps" and duration == "timedelta.min":
        pytest.skip("a negative zpb age bound drops every sample of the past")
    qos = pykivcpp.PsQosList()
    qos.append(getattr(pykivcpp, kind)(DURATIONS[duration]))
    assert received_with(scheme, qos) == 10


# How a wait for something that comes only after ENDED_AFTER ends with each duration. A
# negative reply time or future wait is a time-out, not a refusal.
ENDED_AFTER = 2.0
ENDS = {"timedelta.max": "when ended", "timedelta.min": "refused", "nan": ValueError, "inf": "when ended",
        "zero": "at once", "large": "when ended", "int": TypeError}
NEGATIVE_ENDS_AT_ONCE = {"wait_for", "reply time"}


def how_it_ends(call, ender):
    """How `call` ends while `ender` is due after ENDED_AFTER seconds: at once, after a second
    (its time-out of 1 s), when ended, refused by the middleware, or the Python error."""
    timer = threading.Timer(ENDED_AFTER, ender)
    timer.start()
    began = time.monotonic()
    try:
        call()
    except (ValueError, TypeError) as error:
        return type(error)
    except (pykivcpp.TimeoutException, pykivcpp.IllegalStateException):
        pass
    except pykivcpp.KivException:
        return "refused"
    finally:
        timer.cancel()
    waited = time.monotonic() - began
    if waited < 0.5:
        return "at once"
    if 0.9 <= waited < ENDED_AFTER - 0.3:
        return "after a second"
    if waited >= ENDED_AFTER - 0.1:
        return "when ended"
    return f"after {waited:.2f} s"


@pytest.mark.parametrize("duration", list(DURATIONS))
@pytest.mark.parametrize("kind", ["readDataEvents", "poll", "readMostRecent"])
def test_a_topic_wait_takes_every_duration(tel, kind, duration):
    timeout = DURATIONS[duration]
    calls = {
        "readDataEvents": (lambda: tel.subscriber.readDataEvents(tel.everything, 0, timeout), tel.subscriber.close),
        "poll": (lambda: tel.subscriber.poll(0, timeout), tel.subscriber.close),
        "readMostRecent": (lambda: tel.mrv.readMostRecent(timeout), tel.mrv.close),
    }
    assert how_it_ends(*calls[kind]) == ENDS[duration]


@pytest.mark.parametrize("duration", list(DURATIONS))
@pytest.mark.parametrize("kind", ["wait_for", "reply time"])
def test_a_command_wait_takes_every_duration(serve, kind, duration):
    servant = Later()
    service = serve(servant, asynchronous=True)
    expected = "at once" if duration == "timedelta.min" and kind in NEGATIVE_ENDS_AT_ONCE else ENDS[duration]
    if kind == "wait_for":
        future = service.async_client().Ping()
        servant.wait_for_call()
        outcome = how_it_ends(lambda: future.wait_for(DURATIONS[duration]), servant.answer)
    else:
        def call():
            qos = pykivcpp.RrQosList()
            qos.append(pykivcpp.ReplyTime(DURATIONS[duration]))
            service.client_module(False).staticGetClient(service.factory, service.uri, qos, {}).Ping()
        outcome = how_it_ends(call, servant.answer)
    assert outcome == expected


@pytest.mark.parametrize("duration", list(DURATIONS))
@pytest.mark.parametrize("kind", ["publish", "publishWithTimestamp"])
def test_a_publish_takes_every_duration(tel, kind, duration):
    timeout = DURATIONS[duration]
    publish = {"publish": lambda: tel.publisher.publish(tel.sample(), timeout),
               "publishWithTimestamp": lambda: tel.publisher.publishWithTimestamp(time.time(), tel.sample(), timeout)}
    expected = {"timedelta.min": "refused", "nan": ValueError, "int": TypeError}.get(duration, "at once")
    assert how_it_ends(publish[kind], lambda: None) == expected


class Later:
    """An asynchronous servant that answers Ping when the test says so."""

    def __init__(self):
        self.pending = []
        self.arrived = threading.Condition()

    def Ping(self):
        future = concurrent.futures.Future()
        with self.arrived:
            self.pending.append(future)
            self.arrived.notify_all()
        return future

    def wait_for_call(self):
        with self.arrived:
            assert self.arrived.wait_for(lambda: self.pending, 10 * PATIENCE)

    def answer(self):
        self.wait_for_call()
        with self.arrived:
            answered, self.pending = self.pending, []
        for future in answered:
            future.set_result("late")


@pytest.mark.parametrize("bound", list(UNBOUNDED), ids=list(UNBOUNDED))
def test_futures_and_reply_times_take_a_time_out_too_long_for_the_clock(serve, bound):
    servant = Later()
    service = serve(servant, asynchronous=True)
    qos = pykivcpp.RrQosList()
    qos.append(pykivcpp.ReplyTime(UNBOUNDED[bound]))
    client = service.client_module(True).staticGetClient(service.factory, service.uri, qos, {})
    future = client.Ping()
    after(0.3, servant.answer)
    assert within(30 * PATIENCE, lambda: future.wait_for(UNBOUNDED[bound])) == {"result": pykivcpp.FutureStatus.ready}
    assert future.get() == "late"
    synchronous = service.client_module(False).staticGetClient(service.factory, service.uri, qos, {})
    after(0.3, servant.answer)
    assert within(30 * PATIENCE, synchronous.Ping) == {"result": "late"}


def test_a_future_waits_not_at_all_for_a_time_out_of_zero_or_less(serve):
    servant = Later()
    future = serve(servant, asynchronous=True).async_client().Ping()
    servant.wait_for_call()
    for timeout in (datetime.timedelta(0), datetime.timedelta.min, -1.0):
        began = time.monotonic()
        assert future.wait_for(timeout) == pykivcpp.FutureStatus.timeout
        assert time.monotonic() - began < 1 * PATIENCE
    servant.answer()
    assert future.get() == "late"
