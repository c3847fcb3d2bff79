"""Ctrl-C and the end of a program reach a Python thread that waits in a native call: every
blocking call takes a KeyboardInterrupt within a fraction of a second, and a polled callback
that raises KeyboardInterrupt or SystemExit ends its poll."""

import datetime
import os
import selectors
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import SANITIZER_REPORT, SCHEMES, check_child_output, millis

# A sanitizer build runs several times slower.
PATIENCE = 10 if SANITIZER_REPORT else 1

# What each wait needs before it starts, and the wait. Every wait is far longer than the test:
# only an interrupt ends it. The clients call a port with nothing behind it, with the default
# QoS list (no reply time).
TOPIC_SETUP = """
    t = Topic(next(s for s in TOPICS if s.name == "TelFunction"), SCHEME)
    everything = t.cls.staticGetDataEventFilter()
    subscription = t.cls.staticSubscribe(t.subscriber, everything, lambda subscriber, event: None)
    mrv = t.cls.staticGetMrvSubscriber(t.factory, t.uri, t.qos, t.properties)
    hour = datetime.timedelta(hours=1)
"""
CLIENT_SETUP = """
    commands = Vornif.VornCmds
    factory = pykivcpp.QemFactory()
    uri = "zpb.rr://127.0.0.1:1/VornCmds"
    sync = commands.VornCmdsSync.staticGetClient(factory, uri, pykivcpp.RrQosList(), {})
    pending = commands.VornCmdsAsync.staticGetClient(factory, uri, pykivcpp.RrQosList(), {}).Ping()
"""
WAITS = [
    ("zpb.ps", "t.subscriber.readDataEvents(everything, 1, hour)"),
    ("dds.ps", "t.subscriber.readDataEvents(everything, 1, hour)"),
    ("dds.ps", "t.subscriber.readDataEvents(everything, 1, datetime.timedelta(0))"),
    ("zpb.ps", "t.subscriber.poll(1, hour)"),
    ("dds.ps", "t.subscriber.poll(1, hour)"),
    ("zpb.ps", "mrv.readMostRecent(hour)"),
    ("dds.ps", "mrv.readMostRecent(hour)"),
    ("zpb.rr", "sync.Ping()"),
    ("zpb.rr", "pending.wait()"),
    ("zpb.rr", "pending.get()"),
    ("zpb.rr", "pending.wait_for(datetime.timedelta(hours=1))"),
]


def readline_within(stream, seconds):
    """The next line of the stream, or None when none came within `seconds`."""
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        if not selector.select(seconds):
            return None
    return stream.readline()


def interrupted(source, delay=0.3):
    """Runs the source in a child interpreter, sends it SIGINT `delay` seconds after it has
    printed "waiting", and returns the line it prints next and how long after the signal that
    came. The child must end cleanly."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    child = subprocess.Popen([sys.executable, "-c", source], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert readline_within(child.stdout, 60 * PATIENCE) == "waiting\n"
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = readline_within(child.stdout, 30 * PATIENCE)
        took = time.monotonic() - sent
        assert line is not None, "the wait went on after Ctrl-C"
        _, err = child.communicate(timeout=60 * PATIENCE)
        check_child_output(err)
        assert child.returncode == 0, err[-3000:]
        return line, took
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()


PRELUDE = """
    import datetime, threading, time
    import pykivcpp
    from conftest import TOPICS, Topic, Vornif
"""


@pytest.mark.parametrize("scheme, wait", WAITS, ids=[f"{scheme}-{wait.split('(')[0]}" for scheme, wait in WAITS])
def test_ctrl_c_ends_a_blocking_call_at_once(scheme, wait):
    setup = CLIENT_SETUP if scheme == "zpb.rr" else TOPIC_SETUP
    line, took = interrupted(textwrap.dedent(PRELUDE) + f"SCHEME = {scheme!r}\n" + textwrap.dedent(setup)
                             + textwrap.dedent(f"""
        print("waiting", flush=True)
        began = time.monotonic()
        try:
            {wait}
            print("returned", flush=True)
        except KeyboardInterrupt:
            print(f"interrupted after {{time.monotonic() - began:.3f}}", flush=True)
    """))
    assert line.startswith("interrupted after "), line
    # It was inside the wait when the signal came.
    assert float(line.split()[-1]) >= 0.25
    assert took < 2 * PATIENCE


def test_an_interrupted_call_leaves_its_client_to_the_next_call():
    # The reply of the call given up comes while the next call waits, and must not end it.
    line, _ = interrupted(textwrap.dedent(PRELUDE) + textwrap.dedent("""
        import concurrent.futures
        from conftest import Service

        class Answers:
            def __init__(self):
                self.futures = []

            def Ping(self):
                future = concurrent.futures.Future()
                self.futures.append(future)
                if len(self.futures) == 2:
                    self.futures[0].set_result("first")
                    future.set_result("second")
                return future

        servant = Answers()
        service = Service(servant, asynchronous=True)
        client = service.sync_client()
        print("waiting", flush=True)
        try:
            client.Ping()
        except KeyboardInterrupt:
            print(client.Ping(), flush=True)
    """))
    assert line == "second\n"


@pytest.mark.parametrize("scheme", SCHEMES)
def test_the_events_an_interrupted_read_took_go_with_the_interrupt(scheme):
    line, _ = interrupted(textwrap.dedent(PRELUDE) + f"SCHEME = {scheme!r}\n" + textwrap.dedent(TOPIC_SETUP)
                          + textwrap.dedent("""
        subscription.close()
        t.connect()
        sample = t.sample()
        for name in ("first", "second"):
            sample.setName(name)
            t.publisher.publish(sample, datetime.timedelta(seconds=1))
        print("waiting", flush=True)
        try:
            t.subscriber.readDataEvents(everything, 10, hour)
        except KeyboardInterrupt as e:
            print([event.data.getName() for event in getattr(e, "events", [])], flush=True)
    """), delay=PATIENCE)
    assert line == "['first', 'second']\n"


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("error, on_thread", [(KeyboardInterrupt, False), (SystemExit, True)],
                         ids=["KeyboardInterrupt", "SystemExit-on-a-thread"])
def test_a_polled_callback_ends_its_poll_with_keyboard_interrupt_or_system_exit(topic, monkeypatch, scheme, error,
                                                                                on_thread):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))
    t = topic("TelFunction", scheme)
    t.connect()
    calls = []

    def callback(subscriber, event):
        calls.append(event.data.getName())
        if error is SystemExit:
            sys.exit(3)
        raise error()

    subscription = t.cls.staticSubscribe(t.subscriber, t.cls.staticGetDataEventFilter(), callback)
    sample = t.sample()
    for name in ("first", "second", "third"):
        sample.setName(name)
        t.publisher.publish(sample, millis(1000))
    outcome = {}

    def poll():
        began = time.monotonic()
        try:
            outcome["count"] = t.subscriber.poll(0, datetime.timedelta(seconds=60))
        except BaseException as e:  # noqa: B036 - what the poll raises is the result
            outcome["raised"] = e
        outcome["took"] = time.monotonic() - began

    if on_thread:
        poller = threading.Thread(target=poll)
        poller.start()
        poller.join(120)
    else:
        poll()
    assert isinstance(outcome.get("raised"), error), outcome
    assert outcome["took"] < 15
    assert calls == ["first"]
    assert reported == []
    subscription.close()
