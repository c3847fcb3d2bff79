"""Fixtures of the Python tests: the modules come from the build tree (the test command
puts its python directory on PYTHONPATH); servers and clients talk over loopback only, or,
for WxSimCmds, which has no binding here, through the test runtime libkiv-fake, whose
clients call the servant registered under their URI in the same process."""

import concurrent.futures
import datetime
import itertools
import os
import re
import socket
import subprocess

import pytest

import pykivcpp
import ModPelkif
import ModVornif
import ModVorntypes
import ModWxsimif

Vornif = ModVornif.Vornif
Vorntypes = ModVorntypes.Vorntypes
Pelkif = ModPelkif.Pelkif
Wxsimif = ModWxsimif.Wxsimif
VornCmds = Vornif.VornCmds

# Command interface -> its command submodule and the scheme its services are reached by.
INTERFACES = {
    "VornCmds": (Vornif.VornCmds, "zpb.rr"),
    "PelkCmds": (Pelkif.PelkCmds, "zpb.rr"),
    "WxSimCmds": (Wxsimif.WxSimCmds, "fake.rr"),
}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A fake endpoint binds no socket, so the system would hand out its port again while the
# fake server lives on (until the collector frees what a failed call's traceback holds);
# each fake endpoint of the process gets a port of its own instead.
_fake_ports = itertools.count(50000)


def port_for(scheme):
    return next(_fake_ports) if scheme.startswith("fake.") else free_port()


def reply_within(ms):
    qos = pykivcpp.RrQosList()
    qos.append(pykivcpp.ReplyTime(datetime.timedelta(milliseconds=ms)))
    return qos


class Service:
    """A server on a loopback port (a fake endpoint for WxSimCmds) with one servant of the
    interface registered under the interface's name, and clients of it. A servant given as
    a function of the server registers itself (a native servant)."""

    def __init__(self, implementation, asynchronous=False, interface="VornCmds"):
        self.commands, scheme = INTERFACES[interface]
        self.interface = interface
        self.factory = pykivcpp.QemFactory()
        self.endpoint = f"{scheme}://127.0.0.1:{port_for(scheme)}"
        self.uri = self.endpoint + "/" + interface
        self.server = self.factory.getServer(self.endpoint, {})
        if callable(implementation) and getattr(implementation, "native", False):
            implementation(self.server, interface)
        else:
            form = "AsyncService" if asynchronous else "SyncService"
            getattr(self.commands, interface + form).registerService(self.server, interface, implementation)
        self.kiv = self.factory.getKiv(self.uri)

    def client_module(self, asynchronous):
        return getattr(self.commands, self.interface + ("Async" if asynchronous else "Sync"))

    # The default bound is far above any answer, also on a loaded machine or under a sanitizer;
    # the tests of the time-out pass their own.
    def sync_client(self, ms=30000):
        return self.client_module(False).staticGetClient(self.factory, self.uri, reply_within(ms), {})

    def async_client(self, ms=30000):
        return self.client_module(True).staticGetClient(self.factory, self.uri, reply_within(ms), {})


def native(register):
    """Marks a function of (server, service name) that registers a native servant."""
    register.native = True
    return register


@pytest.fixture
def serve():
    made = []

    def make(implementation, asynchronous=False, interface="VornCmds"):
        service = Service(implementation, asynchronous, interface)
        made.append(service)
        return service

    yield make
    for service in made:
        service.server = None


# In a sanitizer build the test command names what a sanitizer's report begins with. The
# children a test starts run with the sanitizer too, and a report in the output the test
# captures from one would be seen by nobody else.
SANITIZER_REPORT = os.environ.get("VORN_SANITIZER_REPORT")


def check_child_output(output):
    """Fails the test with the captured output of a child process that holds a sanitizer's report."""
    if SANITIZER_REPORT and output and re.search(SANITIZER_REPORT, output):
        pytest.fail("a sanitizer reported a fault in a child process:\n" + output, pytrace=False)


def run_interpreter(args, env, bound, hang):
    """Runs a Python interpreter of its own with `args` and `env`, its output captured. A child
    that has not ended after `bound` seconds fails the test with `hang`; one whose errors hold a
    sanitizer's report fails it with them."""
    try:
        result = subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=bound)
    except subprocess.TimeoutExpired:
        pytest.fail(hang)
    check_child_output(result.stderr)
    return result


def done_future(value):
    future = concurrent.futures.Future()
    future.set_result(value)
    return future


# Topics: the interface description drives the tests of the topic families, so that every
# topic type is covered by the same table.

import gc
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "kivgen"))
from kivgen.loader import load_module  # noqa: E402
from kivgen.model import Kind  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
VORNIF_MODEL = load_module(os.path.join(ROOT, "vornif", "vornif.xml"))
TOPICS = [s for s in VORNIF_MODEL.package.structs]
# With the topic types of the other interface modules that have Python modules of their own.
MODULE_TOPICS = TOPICS + [s for module in ("pelkif", "wxsimif")
                          for s in load_module(os.path.join(ROOT, module, module + ".xml")).package.structs]
FAMILY_ROLES = ["", "InstancePublisher", "Publisher", "DataEvent", "DataEventFilter", "LoanedDataEntity",
                "Subscriber", "MrvSubscriber"]
ARRAY_CLASSES = {"uint32_t": "SharedVectorUInt32", "float": "SharedVectorFloat", "double": "SharedVectorDouble",
                 "int32_t": "SharedVectorInt32", "uint8_t": "SharedVectorUInt8", "boolean": "SharedVectorBool"}
ROUND_VALUES = {"boolean": True, "float": 1.5, "double": -2.25e100, "uint32_t": 4294967295, "int32_t": -7,
                "uint8_t": 200}


def interface_module(package):
    """The interface submodule of a package of the model: ModVornif.Vornif for vornif."""
    name = package.name[:1].upper() + package.name[1:]
    return getattr(sys.modules["Mod" + name], name)


def python_class(element):
    """The Python class of a structure or enumeration of the model."""
    return getattr(interface_module(element.package), element.name)


def fill(entity, struct, seed=0):
    """Sets every member of the entity to a value that differs from the default."""
    for member in struct.members:
        set_ = getattr(entity, member.setter)
        if member.kind is Kind.BASIC:
            set_(ROUND_VALUES[member.basic])
        elif member.kind is Kind.STRING:
            set_(f"{member.name} ü{seed}")
        elif member.kind is Kind.ENUM:
            enum = python_class(member.ref)
            set_(list(enum.__members__.values())[-1])
        elif member.kind is Kind.STRUCT:
            child = getattr(entity, member.getter)()
            fill(child, member.ref, seed)
            set_(child)
        elif member.kind is Kind.BASIC_ARRAY:
            values = [ROUND_VALUES[member.basic] - i for i in range(member.dimension)]
            set_(getattr(pykivcpp, ARRAY_CLASSES[member.basic])(values))
    return entity


def snapshot(entity, struct):
    """The members of the entity as plain Python values, nested structures as dicts."""
    values = {}
    for member in struct.members:
        value = getattr(entity, member.getter)()
        if member.kind is Kind.ENUM:
            value = int(value)
        elif member.kind is Kind.STRUCT:
            value = snapshot(value, member.ref)
        elif member.kind is Kind.BASIC_ARRAY:
            value = value.tolist()
        values[member.name] = value
    return values


def millis(ms):
    return datetime.timedelta(milliseconds=ms)


def wait_for(condition, seconds=5):
    """Whether `condition` holds within `seconds`, asked every 10 ms."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


# DDS topics live in a domain of the test run's own, drawn from the process id (1 to 232),
# with participants that talk over loopback alone.
DDS_DOMAIN = 1 + os.getpid() % 232
DDS_PROPERTIES = {"dds.qos.profile.file": os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "dds_loopback.xml")}
SCHEMES = ["zpb.ps", "dds.ps"]
# Every topic type with each scheme that carries it: wxsimif has no zpb binding.
WIRE_CASES = [(s, scheme) for s in MODULE_TOPICS for scheme in SCHEMES
              if not (scheme == "zpb.ps" and s.package.name == "wxsimif")]


_next_topic_port = 20000


def topic_port():
    """A free port below the ephemeral range. A subscriber connects before its publisher
    binds, and a connect to a port of the ephemeral range with nothing listening can
    connect the socket to itself and keep the port from the publisher."""
    global _next_topic_port
    while _next_topic_port < 32000:
        port = _next_topic_port
        _next_topic_port += 1
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free topic port left")


def topic_uri(scheme, name):
    if scheme == "dds.ps":
        return f"dds.ps://{DDS_DOMAIN}/{name}_{topic_port()}"
    return f"{scheme}://127.0.0.1:{topic_port()}/test/{name}"


def subscriber_or_skip(cls, factory, uri, qos, properties):
    """A subscriber of the URI; the test is skipped when the binding library of the URI's
    scheme has no subscriber of the type (the DDS binding gains its subscribers apart)."""
    try:
        return cls.staticGetSubscriber(factory, uri, qos, properties)
    except pykivcpp.KivException as e:
        if "has no entry point" in str(e):
            pytest.skip(str(e))
        raise


class Topic:
    """A subscriber and a publisher of one topic type: on a loopback port (zpb) or in the
    test run's DDS domain."""

    def __init__(self, struct, scheme="zpb.ps"):
        self.struct = struct
        self.cls = python_class(struct)
        self.factory = pykivcpp.QemFactory()
        self.uri = topic_uri(scheme, struct.name)
        self.properties = DDS_PROPERTIES if scheme == "dds.ps" else {}
        self.qos = pykivcpp.PsQosList()
        self.subscriber = subscriber_or_skip(self.cls, self.factory, self.uri, self.qos, self.properties)
        self.publisher = self.cls.staticGetPublisher(self.factory, self.uri, self.qos, self.properties)

    def sample(self, seed=0):
        return fill(self.publisher.createDataEntity(), self.struct, seed)

    def connect(self):
        """Publishes until the subscriber hears, then drops what arrived: later samples are
        not lost to a late join."""
        probe = self.sample()
        everything = self.cls.staticGetDataEventFilter()
        for _ in range(100):
            self.publisher.publish(probe, millis(200))
            if self.subscriber.readDataEvents(everything, 1, millis(50)):
                break
        else:
            raise AssertionError(f"nothing arrived on {self.uri}")
        # Probes published before the first was heard may still be on their way: drained until
        # none comes for a while.
        while self.subscriber.readDataEvents(everything, 1, millis(100)):
            pass

    def close(self):
        self.publisher = None
        self.subscriber = None
        gc.collect()


@pytest.fixture
def topic():
    made = []

    def make(struct, scheme="zpb.ps"):
        if isinstance(struct, str):
            struct = next(s for s in TOPICS if s.name == struct)
        made.append(Topic(struct, scheme))
        return made[-1]

    yield make
    for t in made:
        t.close()
