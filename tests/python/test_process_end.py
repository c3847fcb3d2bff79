"""How a Python program that uses the middleware ends: a script that ends with DDS loans held
and work in flight, or with daemon threads in every kind of call; a child forked after the
middleware started that ends with sys.exit(0), or its own way from a function holding what
the parent made; and forked workers of multiprocessing that call and subscribe. Each program
runs in an interpreter of its own, with a bound: a hang ends in the time-out and fails the
test."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import check_child_output, run_interpreter

BOUND = 120


def run_program(tmp_path, source):
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(source))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    return run_interpreter([str(script)], env, BOUND, "the program did not end: it hangs")


@pytest.mark.parametrize("in_flight", ["subscription", "publisher"])
def test_a_script_ends_with_dds_loans_held(tmp_path, in_flight):
    # The loans stay in module globals until the interpreter's end, with a subscription open
    # or a thread still publishing.
    result = run_program(tmp_path, f"""
        import threading
        import pykivcpp
        from conftest import Topic, TOPICS, millis, wait_for
        t = Topic(next(s for s in TOPICS if s.name == "TelFunction"), "dds.ps")
        t.connect()
        sample = t.sample()
        for i in range(5):
            t.publisher.publish(sample, millis(1000))
        loans = []
        assert wait_for(lambda: loans.append(t.subscriber.loanedRead()) or len([l for l in loans if l]) >= 3)
        data = [loan.getData() for loan in loans if loan]
        if {in_flight!r} == "subscription":
            subscription = t.cls.staticSubscribeAsync(t.subscriber, t.cls.staticGetDataEventFilter(),
                                                      lambda sub, event: None)
        else:
            def publish():
                while True:
                    try:
                        t.publisher.publish(sample, millis(100))
                    except pykivcpp.KivException:
                        return
            threading.Thread(target=publish, daemon=True).start()
        print("ending", flush=True)
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "ending\n"


@pytest.mark.parametrize("scheme", ["dds.ps", "zpb.ps"])
def test_a_forked_child_ends_with_sys_exit(tmp_path, scheme):
    # The parent keeps a subscription fed by a publisher of its own, and for zpb a client that
    # has called a servant; the child ends at once, letting go of what it inherited.
    result = run_program(tmp_path, f"""
        import os, sys, threading, time
        import pykivcpp
        from conftest import Service, Topic, TOPICS, millis, wait_for
        t = Topic(next(s for s in TOPICS if s.name == "TelFunction"), {scheme!r})
        t.connect()
        received = []
        subscription = t.cls.staticSubscribeAsync(t.subscriber, t.cls.staticGetDataEventFilter(),
                                                  lambda sub, event: received.append(1))
        sample = t.sample()
        assert wait_for(lambda: t.publisher.publish(sample, millis(1000)) or received)
        if {scheme!r} == "zpb.ps":
            class Servant:
                def Ping(self):
                    return "pong"
            service = Service(Servant())
            client = service.sync_client()
            assert client.Ping() == "pong"
        stop = threading.Event()

        def feed():
            while not stop.is_set():
                try:
                    t.publisher.publish(sample, millis(100))
                except pykivcpp.KivException:
                    pass

        feeding = threading.Thread(target=feed)
        feeding.start()
        child = os.fork()
        if child == 0:
            sys.exit(0)
        until = time.monotonic() + 30
        ended, status = 0, 0
        while ended == 0 and time.monotonic() < until:
            ended, status = os.waitpid(child, os.WNOHANG)
            time.sleep(0.01)
        stop.set()
        feeding.join()
        if ended == 0:
            os.kill(child, 9)
            os.waitpid(child, 0)
            print("the child hung", flush=True)
        else:
            print("the child ended with", os.waitstatus_to_exitcode(status), flush=True)
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "the child ended with 0\n", result.stderr[-3000:]


# How the forked child ends, and the status it must end with.
CHILD_ENDINGS = {
    "sys.exit": ("sys.exit(3)", 3),
    "end of the script": ("return True", 0),
    "uncaught exception": ("raise RuntimeError('the child fails')", 1),
}

# What a function may hold in a local when it forks, per binding.
HELD_KINDS = {
    "zpb": ["runtime", "sync client", "async client", "server", "publisher", "subscriber", "mrv subscriber"],
    "dds": ["runtime", "publisher", "subscriber", "mrv subscriber"],
}


@pytest.mark.parametrize("binding", sorted(HELD_KINDS))
@pytest.mark.parametrize("ending", sorted(CHILD_ENDINGS))
def test_a_child_forked_from_a_function_ends_with_its_own_status(tmp_path, binding, ending):
    # For each kind, a function holds the only reference to one object of it in a local, after
    # it has been at work (calls answered, samples published, read or delivered); what the
    # object needs besides is kept in a global, and goes on working on threads of the parent
    # while it forks. The child leaves the function by the ending, letting go of the local; the
    # parent waits for it, with a bound.
    statement, status = CHILD_ENDINGS[ending]
    result = run_program(tmp_path, f"""
        import gc, os, sys, threading, time, weakref
        import pykivcpp
        from conftest import Service, Topic, TOPICS, millis, wait_for

        scheme = {binding!r} + ".ps"
        struct = next(s for s in TOPICS if s.name == "TelFunction")
        kept = []
        lines = []
        stop = threading.Event()

        class Servant:
            def Ping(self):
                return "pong"

        def working(work, until=None):
            # Runs work() on a thread until `until` is set (the end of the program by default);
            # answers once it has run a few times.
            until = until or stop
            done = []

            def run():
                while not until.is_set():
                    try:
                        work()
                        done.append(1)
                    except pykivcpp.KivException:
                        pass

            thread = threading.Thread(target=run, daemon=True)
            thread.start()
            assert wait_for(lambda: len(done) > 20, 30)
            return thread

        def used(held, work):
            # The object's own work, on a thread that holds it only while it works and has
            # ended before the fork.
            ref = weakref.ref(held)
            enough = threading.Event()
            thread = working(lambda: work(ref()), enough)
            enough.set()
            thread.join()

        def feed(topic):
            sample = topic.sample()
            publisher = topic.publisher
            working(lambda: publisher.publish(sample, millis(100)))

        def hold(kind):
            factory = pykivcpp.QemFactory()
            if kind == "runtime":
                return factory.getKiv(scheme + "://127.0.0.1:1" if scheme == "zpb.ps" else scheme + "://1")
            if kind in ("sync client", "async client"):
                service = Service(Servant())
                kept.append(service)
                client = service.sync_client() if kind == "sync client" else service.async_client()
                used(client, (lambda c: c.Ping()) if kind == "sync client" else (lambda c: c.Ping().get()))
                return client, client.registerConnectionListener(lambda connected: None)
            if kind == "server":
                service = Service(Servant())
                caller = service.sync_client()
                kept.append(caller)
                working(caller.Ping)
                server, service.server = service.server, None
                return server
            topic = Topic(struct, scheme)
            kept.append(topic)
            topic.connect()
            if kind == "publisher":
                sample = topic.sample()
                publisher, topic.publisher = topic.publisher, None
                used(publisher, lambda p: p.publish(sample, millis(100)))
                return publisher
            feed(topic)
            if kind == "subscriber":
                subscriber, topic.subscriber = topic.subscriber, None
                received = []
                subscription = topic.cls.staticSubscribeAsync(subscriber, topic.cls.staticGetDataEventFilter(),
                                                              lambda sub, event: received.append(1))
                assert wait_for(lambda: len(received) > 20, 30)
                return subscriber, subscription
            latest = topic.cls.staticGetMrvSubscriber(topic.factory, topic.uri, topic.qos, topic.properties)
            used(latest, lambda m: m.readMostRecent(millis(10)))
            return latest

        def main(kind):
            held = hold(kind)
            gc.collect()
            child = os.fork()
            if child == 0:
                {statement}
            until = time.monotonic() + 30
            ended, exited = 0, 0
            while ended == 0 and time.monotonic() < until:
                ended, exited = os.waitpid(child, os.WNOHANG)
                time.sleep(0.01)
            if ended == 0:
                os.kill(child, 9)
                os.waitpid(child, 0)
                lines.append(kind + ": the child hung")
            else:
                lines.append(kind + ": the child ended with " + str(os.waitstatus_to_exitcode(exited)))
            return False

        for kind in {HELD_KINDS[binding]!r}:
            if main(kind):
                break
        else:
            print("\\n".join(lines), flush=True)
            stop.set()
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    expected = "".join(f"{kind}: the child ended with {status}\n" for kind in HELD_KINDS[binding])
    assert result.stdout == expected, result.stderr[-3000:]


# Daemon threads in every kind of call of a binding when the script ends: publishes of a
# publisher and of an instance publisher, reads of each form, polls and most-recent reads with a
# bound and without, subscriptions of each kind made and closed, and for zpb synchronous calls,
# asynchronous calls waited for, and a server's servant called. The end waits once, within its
# bound, and never hangs: a call begun once it has begun gives the interpreter lock up, and no
# close waits for a callback while holding the lock. Each run is a race of the calls with the
# end, in an interpreter of its own; the runs go several at a time.
DAEMONS_AT_THE_END = """
    import datetime, sys, threading, time
    import conftest
    import pykivcpp
    from conftest import Service, Topic, TOPICS, millis

    scheme = sys.argv[1]
    # The runs go side by side: each has ports of its own.
    conftest._next_topic_port = int(sys.argv[2])
    struct = next(s for s in TOPICS if s.name == "TelFunction")
    topic = Topic(struct, scheme)
    topic.connect()
    everything = topic.cls.staticGetDataEventFilter()
    forever = datetime.timedelta.max
    mrv = topic.cls.staticGetMrvSubscriber(topic.factory, topic.uri, topic.qos, topic.properties)
    sample = topic.sample()
    instance = topic.publisher.createInstancePublisher(sample) if scheme == "zpb.ps" else None

    def publish():
        topic.publisher.publish(sample, millis(100))

    def subscribing(subscribe):
        def made_and_closed():
            subscriber = topic.cls.staticGetSubscriber(topic.factory, topic.uri, topic.qos, topic.properties)
            subscription = subscribe(subscriber, everything, lambda *args: None)
            time.sleep(0.005)
            subscription.close()
            subscriber.close()
        return made_and_closed

    calls = {
        "publish": publish,
        "read": lambda: topic.subscriber.read(0),
        "loanedRead": lambda: topic.subscriber.loanedRead(),
        "readDataEvents": lambda: topic.subscriber.readDataEvents(everything, 0, millis(20)),
        "readDataEvents without a bound": lambda: topic.subscriber.readDataEvents(everything, 1 << 30, forever),
        "readMostRecent": lambda: mrv.readMostRecent(millis(20)),
        "readMostRecent without a bound": lambda: mrv.readMostRecent(forever),
        "subscribe and poll": subscribing(lambda s, f, c: (s.poll(0, millis(5)), topic.cls.staticSubscribe(s, f, c))[1]),
        "subscribeAsync": subscribing(topic.cls.staticSubscribeAsync),
    }
    if instance is not None:
        calls["instance publish"] = lambda: instance.publish(sample, millis(100))
    if scheme == "zpb.ps":
        class Servant:
            def Ping(self):
                time.sleep(0.001)
                return "pong"
        service = Service(Servant())
        sync_client = service.sync_client()
        async_client = service.async_client()
        calls["synchronous call"] = sync_client.Ping
        calls["asynchronous call"] = lambda: async_client.Ping().get()
        calls["server made and let go"] = lambda: Service(Servant())

    def looping(call):
        while True:
            try:
                call()
            except pykivcpp.KivException:
                time.sleep(0.001)

    for name, call in calls.items():
        for _ in range(2):
            threading.Thread(target=looping, args=(call,), daemon=True, name=name).start()
    time.sleep(0.2)
    print("leaving", flush=True)
"""

RUNS_PER_BINDING = 50


@pytest.mark.parametrize("scheme", ["zpb.ps", "dds.ps"])
def test_daemon_threads_in_every_kind_of_call_at_the_end_of_a_script(tmp_path, scheme):
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(DAEMONS_AT_THE_END))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])

    def run(number):
        started = time.monotonic()
        try:
            result = subprocess.run([sys.executable, str(script), scheme, str(20000 + 100 * number)], env=env, capture_output=True, text=True,
                                    timeout=BOUND)
        except subprocess.TimeoutExpired:
            return "hung"
        check_child_output(result.stderr)
        if result.returncode != 0 or result.stdout != "leaving\n" or "Fatal Python error" in result.stderr:
            return f"ended with {result.returncode}: {result.stdout}{result.stderr[-2000:]}"
        return time.monotonic() - started

    with concurrent.futures.ThreadPoolExecutor(4) as runs:
        outcomes = list(runs.map(run, range(RUNS_PER_BINDING)))
    failures = [o for o in outcomes if isinstance(o, str)]
    assert not failures, f"{len(failures)} of {RUNS_PER_BINDING} runs failed; the first: {failures[0]}"


# A pool of workers forked (multiprocessing's fork start method) from a script whose zpb runtime
# serves and calls: each worker makes clients of its own, whose runtime is the worker's own, and
# calls the parent's service.
def test_a_fork_pool_of_workers_calls_a_service_of_the_parent(tmp_path):
    result = run_program(tmp_path, """
        import multiprocessing
        import pykivcpp
        from conftest import Service, VornCmds, reply_within

        class Servant:
            def Ping(self):
                return "pong"

        service = Service(Servant())
        # The parent's own calls, whose runtime threads the workers do not have.
        assert service.sync_client().Ping() == "pong"

        def calls(uri):
            client = VornCmds.VornCmdsSync.staticGetClient(pykivcpp.QemFactory(), uri, reply_within(10000), {})
            return sum(client.Ping() == "pong" for _ in range(100))

        if __name__ == "__main__":
            with multiprocessing.get_context("fork").Pool(4) as pool:
                answered = pool.map(calls, [service.uri] * 4)
            print("answered", sum(answered), flush=True)
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "answered 400\n", result.stderr[-3000:]


# A worker forked from a parent that publishes subscribes to the parent's topic: on zpb it hears
# what the parent publishes, on DDS (once the parent made a participant) it is refused at once,
# saying why.
@pytest.mark.parametrize("scheme", ["zpb.ps", "dds.ps"])
def test_a_fork_worker_subscribes_to_what_the_parent_publishes(tmp_path, scheme):
    result = run_program(tmp_path, f"""
        import multiprocessing, threading, time
        import pykivcpp
        from conftest import Topic, TOPICS, millis, wait_for

        topic = Topic(next(s for s in TOPICS if s.name == "TelFunction"), {scheme!r})
        topic.connect()
        sample = topic.sample()
        stop = threading.Event()

        def publish():
            while not stop.is_set():
                try:
                    topic.publisher.publish(sample, millis(100))
                except pykivcpp.KivException:
                    pass
                time.sleep(0.001)

        def subscribe(uri, heard):
            began = time.monotonic()
            try:
                subscriber = topic.cls.staticGetSubscriber(pykivcpp.QemFactory(), uri, topic.qos, topic.properties)
            except pykivcpp.KivException as e:
                heard.put(("refused" if time.monotonic() - began < 1 else "refused late") + ": " + str(e))
                return
            events = []
            wait_for(lambda: events.extend(subscriber.readDataEvents(topic.cls.staticGetDataEventFilter(), 0,
                                                                     millis(50))) or len(events) >= 10, 20)
            heard.put("heard" if len(events) >= 10 else "heard " + str(len(events)))

        if __name__ == "__main__":
            context = multiprocessing.get_context("fork")
            heard = context.Queue()
            worker = context.Process(target=subscribe, args=(topic.uri, heard))
            worker.start()
            # From the fork on: a thread that allocates at the moment of the fork leaves the
            # allocator of a sanitizer build locked in the child.
            publishing = threading.Thread(target=publish)
            publishing.start()
            print(heard.get(timeout=60), flush=True)
            worker.join(30)
            print("worker exit code", worker.exitcode, flush=True)
            stop.set()
            publishing.join()
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    if scheme == "zpb.ps":
        assert result.stdout == "heard\nworker exit code 0\n", result.stderr[-3000:]
    else:
        assert result.stdout.startswith("refused: The DDS binding is not available in a forked child. Uri: dds.ps://"), \
            result.stdout + result.stderr[-3000:]
        assert result.stdout.endswith("worker exit code 0\n"), result.stdout
