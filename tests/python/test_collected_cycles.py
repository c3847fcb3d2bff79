"""Objects that the program reaches only through what the middleware keeps for them (a
subscription's callable, a connection listener, a servant, the client that a future keeps) are
collected with their cycles, and the threads of the entities they held end; an object that a
live entity still calls stays, and goes on being called."""

import gc
import os
import sys
import textwrap
import threading
import time
import weakref

import pytest

import pykivcpp
from conftest import (DDS_PROPERTIES, SANITIZER_REPORT, SCHEMES, TOPICS, VornCmds, Vornif, fill, free_port, millis,
                      reply_within, run_interpreter, topic_uri, wait_for)

# The waits that only catch a hang are longer in a sanitizer build.
PATIENCE = 10 if SANITIZER_REPORT else 1

TEL = next(s for s in TOPICS if s.name == "TelFunction")
Tel = Vornif.TelFunction
SUBSCRIBE = {
    "async": Tel.staticSubscribeAsync,
    "notifier": Tel.staticSubscribeAsyncNotifier,
    "polled": Tel.staticSubscribe,
}


# The DDS binding's dispatch pool serves every subscriber of the process and keeps its workers:
# they are the process's threads, not an entity's.
DISPATCH_POOL = "dds-dispatch"


def threads():
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                count += comm.read().strip() != DISPATCH_POOL
        except FileNotFoundError:
            pass
    return count


def properties(scheme):
    return DDS_PROPERTIES if scheme == "dds.ps" else {}


class Middleware:
    """The factory and the endpoints of one test: a topic of each scheme and a command
    endpoint, with a publisher of each topic that the test holds."""

    def __init__(self):
        self.factory = pykivcpp.QemFactory()
        self.topics = {scheme: topic_uri(scheme, "TelFunction") for scheme in SCHEMES}
        self.publishers = {scheme: Tel.staticGetPublisher(self.factory, uri, pykivcpp.PsQosList(), properties(scheme))
                           for scheme, uri in self.topics.items()}
        self.endpoint = f"zpb.rr://127.0.0.1:{free_port()}"

    def subscriber(self, scheme):
        return Tel.staticGetSubscriber(self.factory, self.topics[scheme], pykivcpp.PsQosList(), properties(scheme))

    def client(self, asynchronous):
        module = VornCmds.VornCmdsAsync if asynchronous else VornCmds.VornCmdsSync
        return module.staticGetClient(self.factory, self.endpoint + "/VornCmds", reply_within(30000), {})

    def publish(self, scheme):
        publisher = self.publishers[scheme]
        publisher.publish(fill(publisher.createDataEntity(), TEL), millis(1000))


class Holder:
    """An application object that keeps entities whose callbacks are its own methods."""

    def __init__(self):
        self.calls = 0

    def on_data(self, subscriber, event):
        self.calls += 1

    def on_notice(self, subscriber):
        self.calls += 1

    def on_connection(self, connected):
        self.calls += 1

    def Ping(self):
        return "pong"


def subscribe(holder, subscriber, kind):
    callback = holder.on_notice if kind == "notifier" else holder.on_data
    return SUBSCRIBE[kind](subscriber, Tel.staticGetDataEventFilter(), callback)


def with_subscription(scheme, kind, keep_subscriber=True):
    def make(middleware):
        holder = Holder()
        subscriber = middleware.subscriber(scheme)
        holder.subscription = subscribe(holder, subscriber, kind)
        if keep_subscriber:
            holder.subscriber = subscriber
        return holder
    return make


def with_client(asynchronous):
    def make(middleware):
        holder = Holder()
        holder.client = middleware.client(asynchronous)
        holder.registration = holder.client.registerConnectionListener(holder.on_connection)
        if asynchronous:
            # The future keeps its client.
            holder.connected = holder.client.asyncConnect()
        return holder
    return make


def with_server(middleware):
    holder = Holder()
    holder.server = middleware.factory.getServer(f"zpb.rr://127.0.0.1:{free_port()}", {})
    VornCmds.VornCmdsSyncService.registerService(holder.server, "VornCmds", holder)
    return holder


def with_everything(scheme):
    def make(middleware):
        holder = with_subscription(scheme, "async")(middleware)
        holder.client = middleware.client(False)
        holder.registration = holder.client.registerConnectionListener(holder.on_connection)
        holder.server = middleware.factory.getServer(f"zpb.rr://127.0.0.1:{free_port()}", {})
        VornCmds.VornCmdsSyncService.registerService(holder.server, "VornCmds", holder)
        return holder
    return make


HOLDERS = {
    **{f"{scheme} subscriber and {kind} subscription": with_subscription(scheme, kind)
       for scheme in SCHEMES for kind in SUBSCRIBE},
    **{f"{scheme} subscription alone": with_subscription(scheme, "async", keep_subscriber=False)
       for scheme in SCHEMES},
    "client and listener": with_client(False),
    "asynchronous client, listener and future": with_client(True),
    "server and servant": with_server,
    **{f"{scheme} subscriber, subscription, client and server": with_everything(scheme) for scheme in SCHEMES},
}


@pytest.mark.parametrize("make", HOLDERS.values(), ids=HOLDERS.keys())
def test_an_object_kept_only_through_its_callbacks_is_collected_and_its_threads_end(make):
    middleware = Middleware()
    # The runtimes' own threads start with their first entities; the warm-up's cycle is broken
    # by hand.
    warm_up = make(middleware)
    vars(warm_up).clear()
    del warm_up
    before = threads()
    holders = [make(middleware) for _ in range(5)]
    alive = [weakref.ref(holder) for holder in holders]
    del holders
    gc.collect()
    assert [ref() for ref in alive] == [None] * len(alive)
    assert wait_for(lambda: threads() <= before, 10 * PATIENCE), f"{threads()} threads, {before} before"


def deliveries(middleware, scheme, holder, subscriber):
    """Publishes until the holder's callback has run again, polling the subscriber where the
    callback is a polled one."""
    calls = holder.calls
    deadline = time.monotonic() + 10 * PATIENCE
    while holder.calls == calls and time.monotonic() < deadline:
        middleware.publish(scheme)
        if subscriber is not None:
            subscriber.poll(0, millis(50))
        else:
            time.sleep(0.05)
    return holder.calls > calls


# What the program keeps elsewhere still calls the holder's method, so the holder stays.
@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("kept", ["subscriber", "subscription", "polled subscriber"])
def test_an_object_that_a_kept_subscription_calls_is_not_collected(scheme, kept):
    middleware = Middleware()
    holder = Holder()
    subscriber = middleware.subscriber(scheme)
    subscription = subscribe(holder, subscriber, "polled" if kept == "polled subscriber" else "async")
    if kept == "subscription":
        holder.subscriber = subscriber
        elsewhere = [subscription]
    else:
        holder.subscription = subscription
        elsewhere = [subscriber]
    del subscriber, subscription
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is not None
    assert deliveries(middleware, scheme, alive(), elsewhere[0] if kept == "polled subscriber" else None)


def test_an_object_that_a_kept_client_calls_is_not_collected():
    middleware = Middleware()
    holder = Holder()
    client = middleware.client(False)
    holder.registration = client.registerConnectionListener(holder.on_connection)
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is not None
    server = middleware.factory.getServer(middleware.endpoint, {})
    VornCmds.VornCmdsSyncService.registerService(server, "VornCmds", Holder())
    assert client.Ping() == "pong"
    assert wait_for(lambda: alive().calls > 0)


def test_a_servant_that_a_kept_server_calls_is_not_collected():
    middleware = Middleware()
    holder = Holder()
    server = middleware.factory.getServer(middleware.endpoint, {})
    VornCmds.VornCmdsSyncService.registerService(server, "VornCmds", holder)
    holder.server = server
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is not None
    assert middleware.client(False).Ping() == "pong"


# The collector clears the callables while the middleware's threads deliver to them; a
# callback that waits for the interpreter lock meanwhile finds its callable gone.
@pytest.mark.parametrize("scheme", SCHEMES)
def test_collecting_holders_while_their_callbacks_are_delivered(scheme, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))
    middleware = Middleware()
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            middleware.publish(scheme)
            time.sleep(0.001)

    publishing = threading.Thread(target=flood)
    publishing.start()
    try:
        for _ in range(20):
            holder = with_subscription(scheme, "async")(middleware)
            assert wait_for(lambda: holder.calls > 0, 10 * PATIENCE)
            alive = weakref.ref(holder)
            del holder
            gc.collect()
            assert alive() is None
    finally:
        stop.set()
        publishing.join()
    assert reported == []


# A collection may run on any thread that allocates, the middleware's included: there the
# entities of the cycles it frees close from a servant or a callback of another entity. Each
# scene runs in an interpreter of its own, with a bound: a hang ends in the time-out.
@pytest.mark.parametrize("place", ["servant", "zpb.ps callback", "dds.ps callback"])
def test_a_collection_on_a_middleware_thread_frees_every_kind_of_cycle(tmp_path, place):
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(f"""
        import gc, weakref
        from conftest import Topic, TOPICS, VornCmds, millis, wait_for
        import test_collected_cycles as cycles

        gc.disable()
        middleware = cycles.Middleware()
        collected = []

        def collect():
            garbage = [weakref.ref(make(middleware)) for make in cycles.HOLDERS.values()]
            gc.collect()
            collected.append([ref() is None for ref in garbage])

        class Collecting:
            def Ping(self):
                collect()
                return "collected"

        if {place!r} == "servant":
            server = middleware.factory.getServer(middleware.endpoint, {{}})
            VornCmds.VornCmdsSyncService.registerService(server, "VornCmds", Collecting())
            assert middleware.client(False).Ping() == "collected"
        else:
            t = Topic(next(s for s in TOPICS if s.name == "TelFunction"), {place.split()[0]!r})
            t.connect()
            subscription = t.cls.staticSubscribeAsync(
                t.subscriber, t.cls.staticGetDataEventFilter(), lambda sub, event: collected or collect())
            t.publisher.publish(t.sample(), millis(1000))
            assert wait_for(lambda: collected, 60 * {PATIENCE})
        print(collected, flush=True)
    """))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    result = run_interpreter([str(script)], env, 120 * PATIENCE, "the collection on a middleware thread hangs")
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == f"[{[True] * len(HOLDERS)}]\n"
