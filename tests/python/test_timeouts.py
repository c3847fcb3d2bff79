"""Time-outs as Python gives them, at their boundaries: any duration Python can express is
taken (one too long for the clock means no bound), zero does not wait, and a negative one is
the middleware's to refuse."""

import concurrent.futures
import datetime
import threading
import time

import pytest

import pykivcpp
from conftest import SANITIZER_REPORT, SCHEMES, millis, reply_within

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


def test_a_time_out_is_a_timedelta_or_float_seconds_and_nothing_else(tel):
    for refused in (1, float("nan"), "1", None):
        with pytest.raises(TypeError):
            tel.subscriber.poll(0, refused)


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
