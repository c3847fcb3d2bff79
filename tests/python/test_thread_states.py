"""The Python thread states of middleware threads: a thread that calls into Python keeps its
state from call to call (tested with threading.local in test_gil.py) and gives it back as it
ends, so a program that makes and drops subscribers with callbacks, or servers with servants,
does not grow. Each churn runs in an interpreter of its own, so that the middleware's threads
are its own."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import SANITIZER_REPORT, check_child_output, run_interpreter

CHURN = """
    import ctypes, gc, json, os, sys, time
    import pykivcpp
    from conftest import DDS_PROPERTIES, TOPICS, Service, fill, millis, python_class, topic_uri

    api = ctypes.pythonapi
    api.PyInterpreterState_Main.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
    api.PyThreadState_Next.restype = ctypes.c_void_p
    api.PyThreadState_Next.argtypes = [ctypes.c_void_p]

    def thread_states():
        count, state = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Main())
        while state:
            count, state = count + 1, api.PyThreadState_Next(state)
        return count

    def threads():
        return len(os.listdir("/proc/self/task"))

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    kind, warm_up, cycles = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    struct = next(s for s in TOPICS if s.name == "TelFunction")
    cls = python_class(struct)
    factory = pykivcpp.QemFactory()

    def subscriber_cycle(scheme):
        uri = topic_uri(scheme, struct.name)
        properties = DDS_PROPERTIES if scheme == "dds.ps" else {}
        qos = pykivcpp.PsQosList()
        subscriber = cls.staticGetSubscriber(factory, uri, qos, properties)
        publisher = cls.staticGetPublisher(factory, uri, qos, properties)
        arrived = []
        subscription = cls.staticSubscribeAsync(subscriber, cls.staticGetDataEventFilter(),
                                                lambda subscriber, event: arrived.append(1))
        sample = fill(publisher.createDataEntity(), struct)
        while not arrived:
            publisher.publish(sample, millis(200))
            time.sleep(0.002)
        subscription.close()

    class Servant:
        def Ping(self):
            return "pong"

    def servant_cycle():
        service = Service(Servant())
        assert service.sync_client().Ping() == "pong"

    cycle = {"zpb.ps": lambda: subscriber_cycle("zpb.ps"), "dds.ps": lambda: subscriber_cycle("dds.ps"),
             "zpb.rr": servant_cycle}[kind]
    for _ in range(warm_up):
        cycle()
    gc.collect()
    states, alive, before = thread_states(), threads(), resident()
    # Measured over each half: a leak grows both, while the allocator taking a new block of
    # memory now and then grows one.
    grown = []
    for _ in range(2):
        for _ in range(cycles // 2):
            cycle()
        gc.collect()
        now = resident()
        grown.append(now - before)
        before = now
    print(json.dumps({"states": [states, thread_states()], "threads": [alive, threads()], "grown": min(grown)}))
"""

# The RSS a cycle may add once warm: a thread state left behind was over 4 kB.
GROWTH_PER_CYCLE = 1024


# Cycles to warm up and cycles measured, by what is made and dropped: enough for the memory
# allocator's own growth to settle, in the time a zpb subscriber takes to hear its publisher.
CYCLES = {"zpb.ps": (50, 200), "dds.ps": (200, 600), "zpb.rr": (300, 1000)}


@pytest.mark.parametrize("kind", sorted(CYCLES))
def test_churning_middleware_threads_that_ran_python_leaves_nothing_behind(kind):
    # A sanitizer build keeps freed memory aside and runs slower: there only the thread
    # states are counted, over fewer cycles.
    warm_up, cycles = (5, 20) if SANITIZER_REPORT else CYCLES[kind]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(CHURN), kind, str(warm_up), str(cycles)],
                            env=env, capture_output=True, text=True, timeout=600)
    check_child_output(result.stderr)
    assert result.returncode == 0, result.stderr[-3000:]
    measured = json.loads(result.stdout.splitlines()[-1])
    before, after = measured["states"]
    # A thread that lives on keeps its state: the DDS dispatch pool may make a worker more while
    # the churn runs, and keeps it. A state left behind by a thread that ended grows the states
    # alone.
    alive_before, alive_after = measured["threads"]
    assert after - before <= max(0, alive_after - alive_before)
    if not SANITIZER_REPORT:
        assert measured["grown"] / (cycles // 2) < GROWTH_PER_CYCLE


# What holds the last reference to the zpb runtime, whose threads ran a callback, when Python
# lets go of it.
LAST_HOLDERS = {
    "middleware instance": "factory.getKiv(uri)",
    "data-access client": "pykivcpp.DataAccessSync(factory.getKiv(uri))",
}


@pytest.mark.parametrize("holder", sorted(LAST_HOLDERS))
def test_letting_go_of_the_last_reference_to_a_runtime_whose_threads_ran_python(holder):
    # The runtime ends its threads as it goes, and each gives its thread state back under the
    # interpreter lock: the thread that lets go must not hold the lock meanwhile.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    source = textwrap.dedent("""
        import time
        import pykivcpp
        from conftest import TOPICS, fill, millis, python_class, topic_uri

        struct = next(s for s in TOPICS if s.name == "TelFunction")
        cls = python_class(struct)
        factory = pykivcpp.QemFactory()
        uri = topic_uri("zpb.ps", struct.name)
        held = %s
        subscriber = cls.staticGetSubscriber(factory, uri, pykivcpp.PsQosList(), {})
        publisher = cls.staticGetPublisher(factory, uri, pykivcpp.PsQosList(), {})
        arrived = []
        subscription = cls.staticSubscribeAsync(subscriber, cls.staticGetDataEventFilter(),
                                                lambda subscriber, event: arrived.append(1))
        sample = fill(publisher.createDataEntity(), struct)
        while not arrived:
            publisher.publish(sample, millis(200))
            time.sleep(0.002)
        subscription = subscriber = publisher = None
        held = None
        print("let go", flush=True)
    """ % LAST_HOLDERS[holder])
    result = run_interpreter(["-c", source], env, 60 * (10 if SANITIZER_REPORT else 1),
                             "letting go of the runtime hangs")
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "let go\n"
