"""How a Python program ends while middleware threads run its code: the exit waits once, up to
its bound, for callbacks and servants still running Python code, lets those that come back from
a native call finish, and then leaves the others behind without letting them into the
interpreter again. It never hangs and never crashes. Each program runs in an interpreter of its
own, with a bound on its run."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import SANITIZER_REPORT, check_child_output

# How long the end of the process waits, on both bindings, for everything it waits for.
EXIT_BOUND = 5
# Waits that only catch a hang are longer in a sanitizer build, which runs several times slower.
SLOWDOWN = 10 if SANITIZER_REPORT else 1


def run_program(tmp_path, source, *args):
    """Runs Python source in an interpreter of its own with the test modules importable, and
    returns its exit status, output and error output, and the seconds from its line "leaving"
    (the end of its main script) to its end."""
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(source))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    lines = []
    left = []

    def read(stream):
        for line in stream:
            lines.append(line)
            if line.strip() == "leaving":
                left.append(time.monotonic())

    with open(tmp_path / "stderr.txt", "w+") as errors:
        child = subprocess.Popen([sys.executable, str(script), *args], env=env, stdout=subprocess.PIPE,
                                 stderr=errors, text=True)
        reader = threading.Thread(target=read, args=(child.stdout,))
        reader.start()
        try:
            child.wait(timeout=60 * SLOWDOWN)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        ended = time.monotonic()
        reader.join()
        errors.seek(0)
        stderr = errors.read()
    check_child_output(stderr)
    if child.returncode == -9:
        pytest.fail("the program did not end:\n" + "".join(lines) + stderr[-3000:], pytrace=False)
    return child.returncode, "".join(lines), stderr, ended - left[0] if left else None


def assert_clean_end(returncode, stdout, stderr):
    assert returncode == 0, stdout + stderr[-3000:]
    assert "leaving" in stdout
    assert "Fatal Python error" not in stderr
    assert "terminate called" not in stderr


# What a callback or servant does when the program ends, for longer than the bound: Python
# code that runs on, or a wait on a lock that gives the interpreter lock up meanwhile.
STUCK = {
    "busy": "while True: pass",
    "waiting": "threading.Event().wait()",
}


@pytest.mark.parametrize("scheme", ["zpb.ps", "dds.ps"])
@pytest.mark.parametrize("stuck", sorted(STUCK))
def test_the_program_ends_while_a_callback_runs_past_the_bound(tmp_path, scheme, stuck):
    returncode, stdout, stderr, exit_took = run_program(tmp_path, """
        import sys, threading, time
        from conftest import Topic, TOPICS, millis

        topic = Topic(next(s for s in TOPICS if s.name == "TelFunction"), sys.argv[1])
        started = threading.Event()

        def callback(subscriber, event):
            started.set()
            %s

        subscription = topic.cls.staticSubscribeAsync(topic.subscriber, topic.cls.staticGetDataEventFilter(),
                                                       callback)
        sample = topic.sample()
        while not started.is_set():
            topic.publisher.publish(sample, millis(200))
            time.sleep(0.05)
        print("leaving", flush=True)
    """ % STUCK[stuck], scheme)
    assert_clean_end(returncode, stdout, stderr)
    # One bound for the whole end, the interpreter's wait for the callback and the binding's
    # wait for the same callback together.
    assert exit_took < EXIT_BOUND + 2 * SLOWDOWN


@pytest.mark.parametrize("stuck", sorted(STUCK))
def test_the_program_ends_while_a_servant_runs_past_the_bound(tmp_path, stuck):
    returncode, stdout, stderr, exit_took = run_program(tmp_path, """
        import threading, time
        import pykivcpp
        from conftest import Service

        started = threading.Event()

        class Servant:
            def Ping(self):
                started.set()
                %s

        service = Service(Servant())
        client = service.sync_client(ms=600000)

        def call():
            try:
                client.Ping()
            except pykivcpp.KivException:
                pass

        threading.Thread(target=call, daemon=True).start()
        started.wait(30)
        print("leaving", flush=True)
    """ % STUCK[stuck])
    assert_clean_end(returncode, stdout, stderr)
    assert exit_took < 2 * EXIT_BOUND * SLOWDOWN



def test_the_exit_waits_once_whatever_the_modules_whose_code_runs(tmp_path):
    # A callback of ModVornif and a servant of ModPelkif, each module with the gate's code
    # compiled in: the exit waits the bound once, where it once waited it per module.
    returncode, stdout, stderr, exit_took = run_program(tmp_path, """
        import threading, time
        import pykivcpp
        from conftest import Service, Topic, TOPICS, millis

        serving, calling_back = threading.Event(), threading.Event()

        class Servant:
            def GetControlMode(self):
                serving.set()
                time.sleep(600)

        service = Service(Servant(), interface="PelkCmds")
        client = service.sync_client(ms=600000)

        def call():
            try:
                client.GetControlMode()
            except pykivcpp.KivException:
                pass

        threading.Thread(target=call, daemon=True).start()

        topic = Topic(next(s for s in TOPICS if s.name == "TelFunction"))

        def callback(subscriber, event):
            calling_back.set()
            time.sleep(600)

        subscription = topic.cls.staticSubscribeAsync(topic.subscriber, topic.cls.staticGetDataEventFilter(),
                                                       callback)
        sample = topic.sample()
        while not calling_back.is_set():
            topic.publisher.publish(sample, millis(200))
            time.sleep(0.05)
        serving.wait(30)
        print("leaving", flush=True)
    """)
    assert_clean_end(returncode, stdout, stderr)
    assert exit_took < 2 * EXIT_BOUND


@pytest.fixture
def slow_servant_process(tmp_path):
    """Starts, for a delay, a VornCmds servant in a process of its own that answers Ping that
    many seconds late, and returns the URI of its service."""
    made = []

    def start(delay):
        script = tmp_path / f"servant_{len(made)}.py"
        script.write_text(textwrap.dedent("""
            import sys, time
            from conftest import Service

            class Servant:
                def Ping(self):
                    time.sleep(float(sys.argv[1]))
                    return "late"

            service = Service(Servant())
            print(service.uri, flush=True)
            sys.stdin.read()
        """))
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
        process = subprocess.Popen([sys.executable, str(script), str(delay)], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        made.append(process)
        return process.stdout.readline().strip()

    yield start
    for process in made:
        process.kill()
        process.wait()


# What a callback does in a native call of the binding when the program ends, and whether that
# call returns within the exit's bound: a synchronous command to another process's servant,
# and publishing to another topic and reading it.
IN_A_CALL = {
    "command": """
            print(client.Ping(), flush=True)""",
    "publish and read": """
            until = time.monotonic() + 2
            while time.monotonic() < until:
                other.publisher.publish(other_sample, millis(200))
                other.subscriber.read(0)
            print("late", flush=True)""",
}


@pytest.mark.parametrize("action, answer_after", [
    ("command", 2),
    ("command", 600),
    ("publish and read", None),
])
def test_the_program_ends_while_a_dds_callback_is_in_a_native_call(tmp_path, slow_servant_process, action,
                                                                     answer_after):
    uri = slow_servant_process(answer_after) if answer_after is not None else ""
    returncode, stdout, stderr, exit_took = run_program(tmp_path, """
        import sys, threading, time
        from conftest import Topic, TOPICS, millis, reply_within, VornCmds

        uri = sys.argv[1]
        topic = Topic(next(s for s in TOPICS if s.name == "TelFunction"), "dds.ps")
        other = Topic(next(s for s in TOPICS if s.name == "BlockArgs"), "dds.ps")
        other_sample = other.sample()
        if uri:
            client = VornCmds.VornCmdsSync.staticGetClient(topic.factory, uri, reply_within(600000), {})
        started = threading.Event()

        def callback(subscriber, event):
            started.set()%s

        subscription = topic.cls.staticSubscribeAsync(topic.subscriber, topic.cls.staticGetDataEventFilter(),
                                                       callback)
        sample = topic.sample()
        while not started.is_set():
            topic.publisher.publish(sample, millis(200))
            time.sleep(0.05)
        print("leaving", flush=True)
    """ % IN_A_CALL[action], uri)
    assert_clean_end(returncode, stdout, stderr)
    if answer_after is None or answer_after < EXIT_BOUND:
        # The exit let the callback back into Python, and waited for it to finish.
        assert "late" in stdout
    assert exit_took < 2 * EXIT_BOUND * SLOWDOWN
