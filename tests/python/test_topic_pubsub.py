"""Publishing and reading every topic type from Python: the same Python code over the
factory for every binding the URI names."""

import datetime
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import pykivcpp
from conftest import DDS_PROPERTIES, SCHEMES, TOPICS, WIRE_CASES, Vornif, fill, millis, python_class, snapshot, topic_uri, wait_for

@pytest.mark.parametrize("struct, scheme", WIRE_CASES, ids=[f"{s.name}-{scheme}" for s, scheme in WIRE_CASES])
def test_every_member_crosses_the_wire(topic, struct, scheme):
    t = topic(struct, scheme)
    t.connect()
    sent = t.sample(seed=3)
    t.publisher.publish(sent, millis(1000))
    events = t.subscriber.readDataEvents(t.cls.staticGetDataEventFilter(), 1, millis(2000))
    assert len(events) == 1
    assert events[0].hasValidData()
    assert snapshot(events[0].data, struct) == snapshot(sent, struct)


def test_read_limits_and_read_all(topic):
    t = topic("TelFunction")
    t.connect()
    for i in range(4):
        sample = t.sample()
        sample.setName(f"n{i}")
        t.publisher.publish(sample, millis(1000))

    def read_until(limit, count):
        # Bounded: the samples may still be on their way on a loaded machine.
        got = []
        deadline = time.monotonic() + 10
        while len(got) < count and time.monotonic() < deadline:
            batch = t.subscriber.read(limit)
            assert limit == 0 or len(batch) <= limit
            got += batch
            if not batch:
                time.sleep(0.01)
        return got

    first = read_until(1, 1)
    rest = read_until(0, 3)
    assert [s.getName() for s in first + rest] == ["n0", "n1", "n2", "n3"]
    assert t.subscriber.read(0) == []
    with pytest.raises(TypeError):
        t.subscriber.read(-1)


def test_instance_reads_and_loans(topic):
    t = topic("ApplyParamsArgs")
    t.connect()
    sample = t.sample()
    for text in ("a", "b", "c"):
        sample.setTarget(text)
        t.publisher.publish(sample, millis(1000))
    time.sleep(0.3)
    # No vornif type has key members, so no sample belongs to an instance of its own.
    into = t.subscriber.createDataEntity()
    into.setTarget("kept")
    assert t.subscriber.readInstance(sample) is None
    assert t.subscriber.readInstanceValue(sample, into) is False
    assert into.getTarget() == "kept"
    assert t.subscriber.loanedReadInstance(sample) is None
    with pytest.raises(TypeError):
        t.subscriber.readInstance(None)

    loan = t.subscriber.loanedRead()
    lent = loan.getData()
    assert lent.getTarget() == "a"
    loan.close()
    assert lent.getTarget() == "a"
    with pytest.raises(pykivcpp.IllegalStateException):
        loan.getData()
    del loan
    gc.collect()
    assert lent.getTarget() == "a"
    assert [s.getTarget() for s in t.subscriber.read(0)] == ["b", "c"]
    assert t.subscriber.loanedRead() is None


@pytest.mark.parametrize("scheme", SCHEMES)
def test_a_loan_goes_back_once_no_data_object_shows_it(topic, scheme):
    t = topic("ApplyParamsArgs", scheme)
    t.connect()
    sample = t.sample()
    for text in ("a", "b", "c"):
        sample.setTarget(text)
        t.publisher.publish(sample, millis(1000))
    taken = []
    assert wait_for(lambda: taken.append(t.subscriber.loanedRead()) or taken[-1] is not None)
    loan = taken.pop()
    lent = loan.getData()
    assert lent.getTarget() == "a"
    loan.close()
    assert lent.getTarget() == "a"
    with pytest.raises(pykivcpp.IllegalStateException):
        loan.getData()
    del loan
    gc.collect()
    assert lent.getTarget() == "a"
    rest = []
    assert wait_for(lambda: rest.extend(t.subscriber.read(0)) or len(rest) >= 2)
    assert [s.getTarget() for s in rest] == ["b", "c"]
    del lent
    gc.collect()
    assert t.subscriber.loanedRead() is None


@pytest.mark.parametrize("scheme", SCHEMES)
def test_loans_closed_while_samples_flow_to_a_callback_do_not_hang(tmp_path, scheme):
    # Loans taken while no subscription takes the samples, then closed or dropped while a
    # callback is being delivered to: giving a loan back takes the reader's lock, which the
    # delivering thread holds while it waits for the interpreter lock. The program runs in
    # an interpreter of its own: a hang would stop every thread of this one.
    script = tmp_path / "loans.py"
    script.write_text(textwrap.dedent(f"""
        import threading, time
        import pykivcpp
        from conftest import Topic, TOPICS, millis
        t = Topic(next(s for s in TOPICS if s.name == "TelFunction"), {scheme!r})
        t.connect()
        stop = threading.Event()

        def flood():
            sample = t.sample()
            while not stop.is_set():
                try:
                    t.publisher.publish(sample, millis(100))
                except pykivcpp.TimeoutException:
                    pass

        publisher = threading.Thread(target=flood)
        publisher.start()
        delivered = []
        loans_closed = 0
        for round in range(20):
            loans = []
            until = time.monotonic() + 5
            while len(loans) < 3 and time.monotonic() < until:
                loan = t.subscriber.loanedRead()
                if loan is not None:
                    loans.append((loan, loan.getData()))
            subscription = t.cls.staticSubscribeAsync(t.subscriber, t.cls.staticGetDataEventFilter(),
                                                      lambda sub, event: delivered.append(event.getData().getName()))
            time.sleep(0.01)
            for i, (loan, data) in enumerate(loans):
                if i % 2:
                    loan.close()
                    del data
                else:
                    del loan, data
                loans_closed += 1
            loans.clear()
            subscription.close()
        stop.set()
        publisher.join()
        print("loans", loans_closed > 20, "delivered", len(delivered) > 0, flush=True)
    """))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    try:
        result = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True,
                                timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("closing loans while samples flow to a callback hung")
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "loans True delivered True\n"


def test_timeouts_take_timedelta_or_float_seconds_but_not_int(topic):
    t = topic("StartGuidingArgs")
    sample = t.sample()
    t.publisher.publish(sample, datetime.timedelta(milliseconds=1500))
    t.publisher.publish(sample, 0.25)
    with pytest.raises(TypeError):
        t.publisher.publish(sample, 1)
    with pytest.raises(TypeError):
        t.publisher.publish(None, 0.25)
    with pytest.raises(TypeError):
        t.publisher.publish(fill(Vornif.BlockArgs.staticCreateDataEntity(t.publisher.getKiv()),
                                 next(s for s in TOPICS if s.name == "BlockArgs")), 0.25)


def test_source_timestamp_and_instance_publisher(topic):
    t = topic("RecordTelemArgs")
    t.connect()
    sample = t.sample()
    t.publisher.publishWithTimestamp(1234.5, sample, millis(1000))
    instance = t.publisher.createInstancePublisher(sample)
    assert isinstance(instance, Vornif.RecordTelemArgsInstancePublisher)
    assert not isinstance(instance, Vornif.RecordTelemArgsPublisher)
    instance.publish(sample, millis(1000))
    events = []
    assert wait_for(lambda: events.extend(
        t.subscriber.readDataEvents(t.cls.staticGetDataEventFilter(), 0, millis(100))) or len(events) >= 2)
    assert events[0].sourceTimestamp == events[0].getSourceTimestamp() == 1234.5
    assert abs(events[1].sourceTimestamp - time.time()) < 60
    assert events[0].state == pykivcpp.InstanceState.ALIVE
    assert isinstance(t.publisher.getKiv(), pykivcpp.Kiv)
    instance.close()


def test_lookups_by_str_and_by_uri_object_reach_the_same_topic(topic):
    t = topic("NetworkStreamStats")
    by_uri = t.cls.staticGetSubscriber(t.factory, pykivcpp.Uri(t.uri), t.qos, {})
    assert isinstance(by_uri, Vornif.NetworkStreamStatsSubscriber)
    t.connect()
    sample = t.sample()
    t.publisher.publish(sample, millis(1000))
    assert wait_for(lambda: len(by_uri.read(0)) > 0)
    mrv = t.cls.staticGetMrvSubscriber(t.factory, pykivcpp.Uri(t.uri), t.qos, {})
    assert isinstance(mrv, Vornif.NetworkStreamStatsMrvSubscriber)
    with pytest.raises(TypeError):
        t.cls.staticGetPublisher(t.factory, 5, t.qos, {})
    with pytest.raises(pykivcpp.KivException):
        t.cls.staticGetPublisher(t.factory, "nothing://127.0.0.1:1/x", t.qos, {})


def test_most_recent_value_keeps_the_latest_sample(topic):
    t = topic("VornPerformanceTel")
    mrv = t.cls.staticGetMrvSubscriber(t.factory, t.uri, t.qos, {})
    t.connect()
    sample = t.sample()
    latest = []

    def arrived():
        sample.setCentering_err_x(len(latest) + 0.5)
        t.publisher.publish(sample, millis(1000))
        latest[:] = mrv.readMostRecent(millis(50)) or latest
        return latest and latest[0].getCentering_err_x() > 0

    assert wait_for(arrived)
    mrv.close()


@pytest.mark.parametrize("struct", TOPICS, ids=lambda s: s.name)
def test_every_type_fills_and_publishes_a_dds_sample(struct):
    cls = python_class(struct)
    factory = pykivcpp.QemFactory()
    publisher = cls.staticGetPublisher(factory, topic_uri("dds.ps", struct.name), pykivcpp.PsQosList(),
                                       DDS_PROPERTIES)
    assert type(publisher) is getattr(Vornif, struct.name + "Publisher")
    sample = fill(publisher.createDataEntity(), struct)
    assert snapshot(sample.clone(), struct) == snapshot(sample, struct)
    publisher.publish(sample, millis(1000))
    publisher.publishWithTimestamp(1.5, sample, millis(1000))
    publisher.close()


def test_lookups_read_a_qos_list_that_another_thread_changes_meanwhile():
    # The lookups give the interpreter lock up while the middleware creates the entity; the
    # list they were given is Python's to change then.
    cls = Vornif.TelFunction
    factory = pykivcpp.QemFactory()
    ps_qos, rr_qos = pykivcpp.PsQosList(), pykivcpp.RrQosList()
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            for _ in range(20):
                ps_qos.append(pykivcpp.Latency(datetime.timedelta(seconds=60)))
                rr_qos.append(pykivcpp.ReplyTime(datetime.timedelta(seconds=60)))
            ps_qos.clear()
            rr_qos.clear()

    changer = threading.Thread(target=churn)
    changer.start()
    try:
        uri = topic_uri("dds.ps", "TelFunction")
        for _ in range(30):
            cls.staticGetPublisher(factory, uri, ps_qos, DDS_PROPERTIES).close()
            cls.staticGetSubscriber(factory, uri, ps_qos, DDS_PROPERTIES).close()
            cls.staticGetMrvSubscriber(factory, uri, ps_qos, DDS_PROPERTIES).close()
            Vornif.VornCmds.VornCmdsSync.staticGetClient(factory, "zpb.rr://127.0.0.1:1/VornCmds", rr_qos, {}).close()
    finally:
        stop.set()
        changer.join()


WAIT_KINDS = {
    "readDataEvents": lambda t, sub: sub.readDataEvents(t.cls.staticGetDataEventFilter(), 5, millis(10000)),
    "poll": lambda t, sub: sub.poll(5, millis(10000)),
    "readMostRecent": lambda t, sub: sub.readMostRecent(millis(10000)),
}


@pytest.mark.parametrize("kind", WAIT_KINDS)
def test_a_close_ends_a_wait_on_another_thread_at_once(topic, kind):
    t = topic("TelFunction")
    if kind == "readMostRecent":
        subscriber = t.cls.staticGetMrvSubscriber(t.factory, t.uri, t.qos, {})
    else:
        subscriber = t.subscriber
    if kind == "poll":
        subscription = t.cls.staticSubscribe(subscriber, t.cls.staticGetDataEventFilter(), lambda *args: None)
    outcome = []

    def wait():
        try:
            outcome.append(WAIT_KINDS[kind](t, subscriber))
        except pykivcpp.IllegalStateException as e:
            outcome.append(e)

    waiter = threading.Thread(target=wait)
    waiter.start()
    time.sleep(0.3)
    subscriber.close()
    closed = time.monotonic()
    waiter.join(5)
    assert not waiter.is_alive()
    assert time.monotonic() - closed < 2
    if kind == "readMostRecent":
        assert isinstance(outcome[0], pykivcpp.IllegalStateException)
    else:
        # What it took before the close (nothing was published), or the refusal of a close
        # that came before the wait began.
        assert outcome[0] in ([], 0) or isinstance(outcome[0], pykivcpp.IllegalStateException)


# Each case closes an entity, then calls it: the call raises, and that is all the caller is told.
CLOSED_CALLS = {
    "publish": lambda t, s: (t.publisher.close(), lambda: t.publisher.publish(s, millis(100))),
    "createInstancePublisher": lambda t, s: (t.publisher.close(), lambda: t.publisher.createInstancePublisher(s)),
    "instance publish": lambda t, s: (lambda i: (i.close(), lambda: i.publish(s, millis(100))))(
        t.publisher.createInstancePublisher(s)),
    "read": lambda t, s: (t.subscriber.close(), lambda: t.subscriber.read(0)),
    "readDataEvents": lambda t, s: (t.subscriber.close(), lambda: t.subscriber.readDataEvents(
        t.cls.staticGetDataEventFilter(), 1, millis(100))),
    "loanedRead": lambda t, s: (t.subscriber.close(), lambda: t.subscriber.loanedRead()),
    "subscribeAsync": lambda t, s: (t.subscriber.close(), lambda: t.cls.staticSubscribeAsync(
        t.subscriber, t.cls.staticGetDataEventFilter(), lambda sub, event: None)),
}


# The DDS binding makes no instance publisher of a type without key members, as every type here is.
@pytest.mark.parametrize("scheme,call", [(scheme, call) for scheme in SCHEMES for call in CLOSED_CALLS
                                         if not (scheme == "dds.ps" and call == "instance publish")])
def test_a_call_on_a_closed_entity_raises_and_logs_nothing(topic, scheme, call, capfd):
    t = topic("ApplyParamsArgs", scheme)
    sample = t.sample()
    capfd.readouterr()
    _, refused = CLOSED_CALLS[call](t, sample)
    with pytest.raises(pykivcpp.IllegalStateException):
        refused()
    assert capfd.readouterr().err == ""


# A publish refuses a closed publisher first, then a negative time-out, then a sample of
# another binding, then (zpb) a sample with members not set, however the sample is handed over
# before the interpreter lock is given up. Each case holds every fault that comes later.
OTHER_SCHEME = {"zpb.ps": "dds.ps", "dds.ps": "zpb.ps"}
PUBLISH_REFUSALS = [
    # case, closed, time-out [ms], sample, refusal, text, schemes
    ("closed", True, -1, "foreign", pykivcpp.IllegalStateException, "(?i)closed", SCHEMES),
    ("closed, incomplete", True, -1, "incomplete", pykivcpp.IllegalStateException, "(?i)closed", ["zpb.ps"]),
    ("negative time-out", False, -1, "foreign", pykivcpp.KivException, "(?i)negative timeout", SCHEMES),
    ("negative time-out, incomplete", False, -1, "incomplete", pykivcpp.KivException, "(?i)negative timeout",
     ["zpb.ps"]),
    ("another binding's sample", False, 1000, "foreign", pykivcpp.IllegalStateException,
     "Not a (Zpb|DDS) supported type", SCHEMES),
    ("incomplete", False, 1000, "incomplete", pykivcpp.KivException, "incomplete, members not set", ["zpb.ps"]),
]
# The DDS binding has instance publishers of keyed types only, and no topic type has a key.
PUBLISH_TARGETS = {"zpb.ps": ["publisher", "instance publisher"], "dds.ps": ["publisher"]}
PUBLISH_REFUSAL_CASES = [(scheme, target) + case[:6] for case in PUBLISH_REFUSALS for scheme in case[6]
                         for target in PUBLISH_TARGETS[scheme]]
PUBLISH_FORMS = {
    "publish": lambda publisher, sample, timeout: publisher.publish(sample, timeout),
    "publishWithTimestamp": lambda publisher, sample, timeout: publisher.publishWithTimestamp(12.5, sample, timeout),
}


@pytest.mark.parametrize("scheme, target, case, closed, timeout, sample, refusal, text", PUBLISH_REFUSAL_CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in PUBLISH_REFUSAL_CASES])
@pytest.mark.parametrize("form", PUBLISH_FORMS)
def test_a_publish_refuses_the_publisher_then_the_time_out_then_the_sample(topic, form, scheme, target, case, closed,
                                                                          timeout, sample, refusal, text):
    t = topic("TelFunction", scheme)
    publisher = t.publisher.createInstancePublisher(t.sample()) if target == "instance publisher" else t.publisher
    if sample == "foreign":
        other = t.cls.staticCreateDataEntity(t.factory.getKiv(topic_uri(OTHER_SCHEME[scheme], "TelFunction")))
        given = fill(other, t.struct)
    else:
        given = t.publisher.createDataEntity()
    if closed:
        publisher.close()
    with pytest.raises(refusal, match=text):
        PUBLISH_FORMS[form](publisher, given, millis(timeout))
