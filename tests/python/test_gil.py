"""The interpreter lock: a Python thread waiting in a native call never stops the others,
servants are called on the server's threads, and closing or dropping clients and servers
while those threads want the lock does not deadlock."""

import concurrent.futures
import datetime
import gc
import os
import subprocess
import sys
import threading
import textwrap
import time
import weakref

import pytest

import pykivcpp
from conftest import Vornif, check_child_output


def runs_meanwhile(blocking_call):
    """Counts the steps another Python thread makes while blocking_call runs."""
    steps = 0
    stop = threading.Event()

    def count():
        nonlocal steps
        while not stop.is_set():
            steps += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        blocking_call()
    finally:
        stop.set()
        counter.join()
    return steps


class Slow:
    """An asynchronous servant that answers Ping only when the test says so."""

    def __init__(self):
        self.pending = []
        self.arrived = threading.Event()

    def Ping(self):
        future = concurrent.futures.Future()
        self.pending.append(future)
        self.arrived.set()
        return future

    def answer(self, text="late"):
        for future in self.pending:
            future.set_result(text)


def answer_later(servant, delay=0.3):
    def run():
        servant.arrived.wait(5)
        time.sleep(delay)
        servant.answer()
    thread = threading.Thread(target=run)
    thread.start()
    return thread


def test_a_synchronous_command_waits_without_the_lock(serve):
    servant = Slow()
    client = serve(servant, asynchronous=True).sync_client()
    answerer = answer_later(servant)
    replies = []
    steps = runs_meanwhile(lambda: replies.append(client.Ping()))
    answerer.join()
    assert replies == ["late"]
    assert steps > 20


def test_future_waits_give_up_the_lock(serve):
    servant = Slow()
    client = serve(servant, asynchronous=True).async_client()
    future = client.Ping()
    servant.arrived.wait(5)
    assert future.wait_for(datetime.timedelta(0)) == pykivcpp.FutureStatus.timeout
    assert future.valid()
    answerer = answer_later(servant)
    steps = runs_meanwhile(future.wait)
    answerer.join()
    assert steps > 20
    assert future.wait_for(datetime.timedelta(0)) == pykivcpp.FutureStatus.ready
    assert future.get() == "late"


def test_a_future_keeps_its_client_while_it_is_wanted(serve):
    servant = Slow()
    service = serve(servant, asynchronous=True)
    client = service.async_client()
    alive = weakref.ref(client)
    future = client.Ping()
    connected = service.async_client().asyncConnect()
    del client
    gc.collect()
    assert alive() is not None
    answer_later(servant).join()
    assert future.get() == "late"
    connected.get()
    del future
    gc.collect()
    assert alive() is None


def test_async_commands_return_independent_futures(serve):
    servant = Slow()
    client = serve(servant, asynchronous=True).async_client()
    first, second = client.Ping(), client.Ping()
    assert first is not second
    deadline = time.monotonic() + 5
    while len(servant.pending) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    servant.pending[1].set_result("second")
    assert second.get() == "second"
    assert first.wait_for(datetime.timedelta(0)) == pykivcpp.FutureStatus.timeout
    servant.pending[0].set_result("first")
    assert first.get() == "first"


def test_a_synchronous_servant_serves_threads_one_at_a_time(serve):
    inside = 0
    most = 0
    lock = threading.Lock()

    class Counting:
        def Ping(self):
            nonlocal inside, most
            with lock:
                inside += 1
                most = max(most, inside)
            for _ in range(1000):
                pass
            with lock:
                inside -= 1
            return "pong"

    service = serve(Counting())
    clients = [service.sync_client() for _ in range(4)]
    results = []

    def ping(client):
        for _ in range(20):
            results.append(client.Ping())

    threads = [threading.Thread(target=ping, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == ["pong"] * 80
    assert most == 1


def test_a_servant_thread_keeps_its_python_thread_state_from_call_to_call(serve):
    """What a servant keeps in a threading.local lasts as long as the server's thread, not one
    call: the thread's Python state is made once, not per call."""

    class Counting:
        def __init__(self):
            self.local = threading.local()
            self.seen = []

        def Ping(self):
            self.local.calls = getattr(self.local, "calls", 0) + 1
            self.seen.append((threading.get_ident(), self.local.calls))
            return "pong"

    servant = Counting()
    client = serve(servant).sync_client()
    for _ in range(5):
        assert client.Ping() == "pong"
    by_thread = {}
    for ident, calls in servant.seen:
        by_thread.setdefault(ident, []).append(calls)
    assert max(len(counts) for counts in by_thread.values()) > 1
    for counts in by_thread.values():
        assert counts == list(range(1, len(counts) + 1))


def test_inherited_methods_reach_the_client_they_are_called_on(serve):
    client = serve(object()).sync_client()
    kiv = pykivcpp.ClientRrEntityBaseDelegate.getKiv(client)
    assert kiv.binding() == "zpb"
    assert "<types" in client.serviceDescription()
    pykivcpp.ClientRrEntityBaseDelegate.close(client)
    with pytest.raises(pykivcpp.KivException):
        client.Ping()
    assert client.serviceDescription() == serve(object()).async_client().serviceDescription()


def test_dropping_clients_and_servers_while_listeners_and_servants_want_the_lock(serve):
    class Servant:
        def Ping(self):
            return "pong"

    for _ in range(3):
        service = serve(Servant())
        client = service.sync_client(ms=300)
        events = []
        registration = client.registerConnectionListener(events.append)
        # The short reply time is for the calls once the server is gone; a loaded machine may
        # take longer than it to connect.
        for attempt in range(20):
            try:
                assert client.Ping() == "pong"
                break
            except pykivcpp.TimeoutException:
                if attempt == 19:
                    raise
        failures = []

        def keep_calling():
            try:
                while True:
                    client.Ping()
            except pykivcpp.KivException as e:
                failures.append(e)

        background = threading.Thread(target=keep_calling)
        background.start()
        time.sleep(0.05)
        service.server = None
        background.join(30)
        assert not background.is_alive()
        assert failures
        del registration
        client = None
        gc.collect()


def test_client_lookup_returns_a_new_client_each_time(serve):
    service = serve(object())
    first, second = service.sync_client(), service.sync_client()
    assert first is not second
    assert type(first).__name__ == "VornCmdsSync"
    assert type(service.async_client()).__name__ == "VornCmdsAsync"
    uri = pykivcpp.Uri(service.uri)
    by_uri = Vornif.VornCmds.VornCmdsSync.staticGetClient(service.factory, uri, pykivcpp.RrQosList(), {})
    assert type(by_uri).__name__ == "VornCmdsSync"
    connected = by_uri.asyncConnect()
    assert isinstance(connected, pykivcpp.FutureVoid)


def run_script(tmp_path, source, timeout=120):
    """Runs Python source in an interpreter of its own, with the test modules importable: a
    deadlock there ends in the time-out instead of stopping the test run."""
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(source))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    result = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=timeout)
    check_child_output(result.stderr)
    return result


def test_the_process_ends_cleanly_while_servants_and_clients_are_busy(tmp_path):
    result = run_script(tmp_path, """
        import concurrent.futures, threading, time
        import pykivcpp, ModVornif
        from conftest import Service

        class Servant:
            def Ping(self):
                return "pong"

        class AsyncServant:
            def Ping(self):
                future = concurrent.futures.Future()
                threading.Timer(0.01, future.set_result, ("late",)).start()
                return future

        services = [Service(Servant()), Service(AsyncServant(), asynchronous=True)]
        clients = [s.sync_client(ms=500) for s in services] + [s.async_client(ms=500) for s in services]
        for client in clients:
            client.registerConnectionListener(lambda connected: None)

        def hammer(client):
            while True:
                try:
                    reply = client.Ping()
                    if not isinstance(reply, str):
                        reply.get()
                except pykivcpp.KivException:
                    pass

        for client in clients:
            threading.Thread(target=hammer, args=(client,), daemon=True).start()
        time.sleep(0.3)
        print("leaving", flush=True)
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "leaving"
    assert "FATAL" not in result.stderr


def test_threads_registering_and_dropping_connection_listeners_do_not_deadlock(tmp_path):
    # Dropping a registration gives the interpreter lock up and takes it back to release the
    # listener, while another thread holds the lock and registers one on the same client.
    result = run_script(tmp_path, """
        import threading, time
        from conftest import Service

        class Servant:
            def Ping(self):
                return "pong"

        service = Service(Servant())
        client = service.sync_client()
        until = time.monotonic() + 2

        def churn():
            while time.monotonic() < until:
                registration = client.registerConnectionListener(lambda connected: None)
                del registration

        threads = [threading.Thread(target=churn) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(client.Ping(), flush=True)
    """, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "pong"
