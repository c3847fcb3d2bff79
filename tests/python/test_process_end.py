"""How a Python program that uses the middleware ends: a script that ends with DDS loans held
and work in flight, and a child forked after the middleware started that ends with
sys.exit(0). Each program runs in an interpreter of its own, with a bound: a hang ends in the
time-out and fails the test."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import check_child_output

BOUND = 120


def run_program(tmp_path, source):
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(source))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    try:
        result = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True,
                                timeout=BOUND)
    except subprocess.TimeoutExpired:
        pytest.fail("the program did not end: it hangs")
    check_child_output(result.stderr)
    return result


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
