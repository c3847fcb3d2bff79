"""How a Python program that uses the middleware ends: a script that ends with DDS loans held
and work in flight, and a child forked after the middleware started that ends with
sys.exit(0). Each program runs in an interpreter of its own, with a bound: a hang ends in the
time-out and fails the test."""

import os
import textwrap

import pytest

from conftest import run_interpreter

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
