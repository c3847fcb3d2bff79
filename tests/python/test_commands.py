"""Every command of VornCmds and PelkCmds from a Python client to a Python servant over zpb,
and of WxSimCmds through the fake runtime, synchronous and asynchronous; PelkCmds also to
C++ servants; and what a client sees of a servant that fails or never answers."""

import concurrent.futures
import datetime
import threading
import time

import pytest

import pykivcpp
from conftest import Pelkif, Vornif, Vorntypes, Wxsimif, done_future, free_port, native, wait_for

import PelkServants


def member(enum, index):
    return list(enum.__members__.values())[index]


def describe(value):
    """The same text for an argument on both sides of the wire."""
    if value is None or isinstance(value, (str, float, int, bool)):
        return repr(value)
    if isinstance(value, list):
        return "[" + ",".join(describe(v) for v in value) + "]"
    if hasattr(value, "__members__"):
        return type(value).__name__ + "." + value.name
    getters = sorted(n for n in dir(value) if n.startswith("get"))
    return type(value).__name__ + "(" + ",".join(describe(getattr(value, n)()) for n in getters) + ")"


def entity(cls, kiv, **values):
    made = cls.staticCreateDataEntity(kiv)
    for name, value in values.items():
        getattr(made, "set" + name)(value)
    return made


# command -> the argument it is called with (made with the service's middleware instance).
VORN_ARGUMENTS = {
    "SetCOpt": lambda kiv: entity(Vorntypes.CentOpt, kiv, Options=7, Threshold=0.5, NumBrightestPixels=3),
    "SetCRef": lambda kiv: entity(Vorntypes.RefPos, kiv, RefPosX=1, RefPosY=2, CentBoxWidth=3, CentBoxHeight=4),
    "Handover": lambda kiv: entity(Vorntypes.VornMode, kiv, ControlMode=member(Vorntypes.CtrlMode, 1),
                                   ActiveCameraFs=member(Vorntypes.Camera, 2)),
    "GetCRef": None,
    "GetCOpt": None,
    "GetConfig": lambda kiv: "loop gain",
    "Ping": None,
    "AddLog": lambda kiv: "h\u00e9llo \u2126",
    "DisableTRSMonitoring": None,
    "EnableTRSMonitoring": None,
    "GetCommInterfaces": None,
    "StartGuiding": lambda kiv: entity(Vornif.StartGuidingArgs, kiv, Camera=member(Vorntypes.Camera, 1), Force=True),
    "StopGuiding": None,
    "EnableTelIF": lambda kiv: entity(Vorntypes.InterfaceControlArgs, kiv, System=member(Vorntypes.TelescopeSystem, 1),
                                      Direction=member(Vorntypes.DataFlow, 1)),
    "DisableTelIF": lambda kiv: entity(Vorntypes.InterfaceControlArgs, kiv, System=member(Vorntypes.TelescopeSystem, 2),
                                       Direction=member(Vorntypes.DataFlow, 0)),
    "EnableGPCentering": None,
    "DisableGPCentering": None,
    "EnableM1Offload": None,
    "DisableM1Offload": None,
    "SetTelTipTiltSource": lambda kiv: member(Vorntypes.Camera, 3),
    "SetSwitchBlock": lambda kiv: entity(Vornif.BlockArgs, kiv, BlockName="M4 loop", Values=pykivcpp.SharedVectorUInt32([1, 2, 3, 4, 4294967295])),
    "GetSwitchBlock": lambda kiv: "M4 loop",
    "EnableCoProcessingTask": lambda kiv: "task a",
    "DisableCoProcessingTask": lambda kiv: "task b",
    "ResetCoProcessingTask": lambda kiv: "",
    "ApplyParamsToCoProcessingTask": lambda kiv: entity(Vornif.ApplyParamsArgs, kiv, Target="task a", Reset=True),
    "InjectDisturbance": lambda kiv: entity(Vornif.InjectDisturbanceArgs, kiv, InjectionPoint=Vornif.DIST_M4,
                                            StartTimeTAI=1.9e9),
    "StopDisturbanceInjection": lambda kiv: 1.5,
    "RecordTelemetry": lambda kiv: entity(Vornif.RecordTelemArgs, kiv, RecordingPoint=Vornif.TELEM_MODAL_OUT,
                                          StartTimeTAI=-2.25, EndTimeTAI=10.0),
    "StopTelemetryRecording": lambda kiv: 2.5,
}

PELK_ARGUMENTS = {
    "Handover": None,
    "StartGuiding": lambda kiv: 255,
    "SetCRef": lambda kiv: entity(Vorntypes.RefPos, kiv, RefPosX=30, RefPosY=2, CentBoxWidth=3, CentBoxHeight=40),
    "SetCOpt": lambda kiv: entity(Vorntypes.CentOpt, kiv, Options=9, Threshold=0.25, NumBrightestPixels=12),
    "SetMode": lambda kiv: entity(Vorntypes.VornMode, kiv, ControlMode=member(Vorntypes.CtrlMode, 1),
                                  ActiveCameraFs=member(Vorntypes.Camera, 2)),
    "GetCRef": None,
    "GetCOpt": None,
    "GetControlMode": None,
    "GetActiveCameraFs": None,
    "EnableGPCentering": None,
    "DisableGPCentering": None,
    "GetConfig": None,
}

WXSIM_ARGUMENTS = {
    "StartDisturbance": lambda kiv: entity(Wxsimif.DisturbanceParam, kiv, WfDisturbanceFileName="wf.fits",
                                           FieldDisturbanceFileNameGpA="a \u00e9", FieldDisturbanceFileNameGpB="",
                                           FieldDisturbanceFileNameGpC="c", Iterations=4294967295),
    "StopDisturbance": None,
}

ARGUMENTS = {"VornCmds": VORN_ARGUMENTS, "PelkCmds": PELK_ARGUMENTS, "WxSimCmds": WXSIM_ARGUMENTS}
CASES = [(interface, command) for interface, table in ARGUMENTS.items() for command in sorted(table)]


class Echo:
    """Answers every command with its name and the argument as it arrived."""

    def __getattr__(self, command):
        return lambda *args: command + ":" + ",".join(describe(a) for a in args)


class AsyncEcho:
    def __getattr__(self, command):
        return lambda *args: done_future(command + ":" + ",".join(describe(a) for a in args))


def arguments(interface, command, kiv):
    make = ARGUMENTS[interface][command]
    return () if make is None else (make(kiv),)


def call(client, interface, command, kiv):
    args = arguments(interface, command, kiv)
    return getattr(client, command)(*args), command + ":" + ",".join(describe(a) for a in args)


@pytest.mark.parametrize("interface, count", [("VornCmds", 30), ("PelkCmds", 12), ("WxSimCmds", 2)])
def test_the_table_holds_every_command_of_the_client_classes(interface, count):
    from conftest import INTERFACES

    module = INTERFACES[interface][0]
    for form in ("Sync", "Async"):
        cls = getattr(getattr(module, interface + form), interface + form)
        commands = [n for n in dir(cls) if n[0].isupper()]
        assert sorted(commands) == sorted(ARGUMENTS[interface])
        for command in commands:
            assert getattr(cls, command).__doc__.strip().endswith(command)
    assert len(ARGUMENTS[interface]) == count


@pytest.fixture(scope="module")
def echo_services():
    from conftest import Service

    services = {(interface, asynchronous): Service(AsyncEcho() if asynchronous else Echo(), asynchronous, interface)
                for interface in ARGUMENTS for asynchronous in (False, True)}
    yield services


@pytest.mark.parametrize("servant", ["sync", "async"])
@pytest.mark.parametrize("interface, command", CASES)
def test_command_reaches_the_servant_and_its_reply_the_client(echo_services, servant, interface, command):
    service = echo_services[interface, servant == "async"]
    sync = service.sync_client()
    reply, expected = call(sync, interface, command, service.kiv)
    assert reply == expected
    asynchronous = service.async_client()
    future, expected = call(asynchronous, interface, command, service.kiv)
    assert isinstance(future, pykivcpp.FutureStr)
    assert future.get() == expected


def native_echo(a):
    """What the C++ echo servants answer: the command and every member they read of the argument."""
    if a is None:
        return ""
    if isinstance(a, int):
        return str(a)
    if isinstance(a, Vorntypes.RefPos):
        members = [a.getRefPosX(), a.getRefPosY(), a.getCentBoxWidth(), a.getCentBoxHeight()]
    elif isinstance(a, Vorntypes.CentOpt):
        members = [a.getOptions(), f"{a.getThreshold():f}", a.getNumBrightestPixels()]
    else:
        members = [int(a.getControlMode()), int(a.getActiveCameraFs())]
    return "/".join(str(m) for m in members)


@pytest.fixture(scope="module")
def native_pelk_services():
    from conftest import Service

    yield {synchronous: Service(native(lambda server, name: PelkServants.registerEcho(server, name, synchronous)),
                                interface="PelkCmds")
           for synchronous in (True, False)}


@pytest.mark.parametrize("servant", ["sync", "async"])
@pytest.mark.parametrize("command", sorted(PELK_ARGUMENTS))
def test_pelk_command_reaches_a_cpp_servant(native_pelk_services, servant, command):
    service = native_pelk_services[servant == "sync"]
    args = arguments("PelkCmds", command, service.kiv)
    expected = f"{command}({native_echo(args[0] if args else None)})"
    assert getattr(service.sync_client(), command)(*args) == expected
    client = service.async_client()
    assert getattr(client, command)(*args).get() == expected


@pytest.mark.parametrize("value, accepted", [(0, True), (255, True), (256, False), (-1, False), (1.0, False)])
def test_start_guiding_takes_an_octet(native_pelk_services, value, accepted):
    service = native_pelk_services[True]
    for client in (service.sync_client(), service.async_client()):
        if accepted:
            reply = client.StartGuiding(value)
            assert (reply if isinstance(reply, str) else reply.get()) == f"StartGuiding({value})"
        else:
            with pytest.raises(TypeError):
                client.StartGuiding(value)
    with pytest.raises(TypeError):
        service.sync_client().StartGuiding(gp_number=3)


def test_a_data_argument_reaches_the_servant_as_a_copy_on_both_sides(serve):
    # The client copies the argument while it holds the interpreter lock: other Python threads
    # may change the caller's object while the call is under way.
    seen = []

    class Servant:
        def StartDisturbance(self, param):
            seen.append(param)
            if param is None:
                return "none"
            param.setIterations(param.getIterations() + 1)
            return param.getWfDisturbanceFileName()

    service = serve(Servant(), interface="WxSimCmds")
    param = entity(Wxsimif.DisturbanceParam, service.kiv, WfDisturbanceFileName="wf", Iterations=1)
    assert service.sync_client().StartDisturbance(param) == "wf"
    client = service.async_client()
    assert client.StartDisturbance(param).get() == "wf"
    assert param.getIterations() == 1
    assert seen[0] is not param and seen[1] is not param
    assert [p.getIterations() for p in seen] == [2, 2]
    assert service.sync_client().StartDisturbance(None) == "none"
    assert seen[2] is None


def test_a_factory_that_makes_no_client_gives_none():
    factory = pykivcpp.QemFactory()
    cmds = Wxsimif.WxSimCmds
    for module in (cmds.WxSimCmdsSync, cmds.WxSimCmdsAsync):
        assert module.staticGetClient(factory, "fake.rr://127.0.0.1:1/none", pykivcpp.RrQosList(), {}) is None
        assert module.staticGetClient(factory, pykivcpp.Uri("fake.rr://127.0.0.1:1/none"), pykivcpp.RrQosList(),
                                      {}) is None


@pytest.mark.parametrize("asynchronous", [False, True])
def test_a_call_on_a_closed_client_raises_and_logs_nothing(serve, asynchronous, capfd):
    class Servant:
        def Ping(self):
            return "pong"

    service = serve(Servant())
    client = service.async_client() if asynchronous else service.sync_client()
    client.close()
    capfd.readouterr()
    with pytest.raises(pykivcpp.IllegalStateException):
        client.Ping()
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("interface", ["PelkCmds", "WxSimCmds"])
def test_both_client_forms_give_the_interface_description(serve, interface):
    service = serve(object(), interface=interface)
    clients = (service.sync_client(), service.async_client())
    texts = {client.serviceDescription() for client in clients}
    assert len(texts) == 1
    text = texts.pop()
    assert text.startswith("<?xml") and f'<interface name="{interface}">' in text
    for client in clients:
        assert type(client).__name__ == interface + ("Async" if client is clients[1] else "Sync")
        client.close()
        assert client.serviceDescription() == text


class Failing:
    def Ping(self):
        raise Vornif.VornException("INS holds the control")

    def GetCRef(self):
        raise ValueError("no reference set")

    def GetCOpt(self):
        return None

    def GetConfig(self, key):
        return key.encode("utf-8") + b" = 42"


def failed_future(error):
    future = concurrent.futures.Future()
    future.set_exception(error)
    return future


class AsyncFailing:
    def Ping(self):
        return failed_future(Vornif.VornException("INS holds the control"))

    def GetCRef(self):
        return failed_future(ValueError("no reference set"))

    def GetCOpt(self):
        return done_future(None)

    def GetConfig(self, key):
        return done_future(bytearray(key.encode("utf-8") + b" = 42"))

    def DisableTRSMonitoring(self):
        future = concurrent.futures.Future()
        future.cancel()
        return future

    def EnableTRSMonitoring(self):
        # Dropped at once: nothing will ever complete it.
        return concurrent.futures.Future()


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_a_failing_servant_is_answered_at_once(serve, asynchronous):
    service = serve(AsyncFailing() if asynchronous else Failing(), asynchronous)
    client = service.sync_client(ms=20000)

    with pytest.raises(Vornif.VornException) as raised:
        client.Ping()
    assert raised.value.getDesc() == "INS holds the control"

    # command -> a part of the text the client is told
    commands = {"GetCRef": "no reference set", "GetCOpt": "", "StopGuiding": ""}
    if asynchronous:
        commands.update({"DisableTRSMonitoring": "Cancelled", "EnableTRSMonitoring": ""})
    for command, text in commands.items():
        started = time.monotonic()
        with pytest.raises(pykivcpp.KivException) as raised:
            getattr(client, command)()
        assert not isinstance(raised.value, (Vornif.VornException, pykivcpp.TimeoutException)), command
        assert text in str(raised.value), command
        assert time.monotonic() - started < 10, command

    # bytes and bytearray objects are the reply unchanged
    assert client.GetConfig("gain") == "gain = 42"


def test_a_servant_that_never_answers_leaves_the_client_its_time_out(serve):
    pending = []

    class Silent:
        def Ping(self):
            future = concurrent.futures.Future()
            pending.append(future)
            return future

    service = serve(Silent(), asynchronous=True)
    client = service.sync_client(ms=300)
    started = time.monotonic()
    with pytest.raises(pykivcpp.TimeoutException):
        client.Ping()
    assert 0.2 < time.monotonic() - started < 5
    assert len(pending) == 1


def test_a_replaced_method_is_used_from_the_next_call(serve):
    class Servant:
        def Ping(self):
            return "first"

    implementation = Servant()
    service = serve(implementation)
    client = service.sync_client()
    assert client.Ping() == "first"
    implementation.Ping = lambda: "second"
    assert client.Ping() == "second"


def test_the_server_keeps_the_servant_alive(serve):
    import gc
    import weakref

    class Servant:
        def Ping(self):
            return "alive"

    implementation = Servant()
    alive = weakref.ref(implementation)
    service = serve(implementation)
    del implementation
    gc.collect()
    assert alive() is not None
    assert service.sync_client().Ping() == "alive"
    service.server = None
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("interface", ["PelkCmds", "WxSimCmds"])
def test_an_asynchronous_servant_must_return_a_future_like_object(serve, interface):
    class NotFutures:
        def Handover(self):
            return object()

        def StopDisturbance(self):
            return "plain text"

    service = serve(NotFutures(), asynchronous=True, interface=interface)
    command = "Handover" if interface == "PelkCmds" else "StopDisturbance"
    client = service.sync_client()
    for _ in range(2):
        with pytest.raises(RuntimeError, match="add_done_callback"):
            getattr(client, command)()


@pytest.mark.parametrize("register", [
    lambda client, listener: client.registerConnectionListener(listener),
    lambda client, listener: pykivcpp.ClientRrEntityBaseDelegate.registerConnectionListener(client, listener),
], ids=["client", "base-class"])
def test_an_exception_in_a_connection_listener_goes_to_the_unraisable_hook(monkeypatch, register):
    import sys

    from conftest import free_port, reply_within, wait_for

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))
    heard = []

    def listener(connected):
        heard.append(connected)
        raise ValueError("refused by the listener")

    factory = pykivcpp.QemFactory()
    endpoint = f"zpb.rr://127.0.0.1:{free_port()}"
    client = Vornif.VornCmds.VornCmdsSync.staticGetClient(factory, endpoint + "/VornCmds", reply_within(30000), {})
    registration = register(client, listener)
    server = factory.getServer(endpoint, {})
    Vornif.VornCmds.VornCmdsSyncService.registerService(server, "VornCmds", type("Servant", (), {
        "Ping": lambda self: "pong"})())
    assert client.Ping() == "pong"
    assert wait_for(lambda: heard == [True] and len(reported) == 1)
    assert isinstance(reported[0], ValueError) and str(reported[0]) == "refused by the listener"
    server = None
    assert wait_for(lambda: heard == [True, False] and len(reported) == 2)
    del registration


class RuntimeThreadCaller:
    """A synchronous and an asynchronous client of a service, which try a call each, once,
    from the thread they are first asked on: a synchronous call and a wait for the future of
    an asynchronous one."""

    def __init__(self, uri):
        from conftest import reply_within

        factory = pykivcpp.QemFactory()
        self.sync = Vornif.VornCmds.VornCmdsSync.staticGetClient(factory, uri, reply_within(4000), {})
        self.asynchronous = Vornif.VornCmds.VornCmdsAsync.staticGetClient(factory, uri, reply_within(4000), {})
        self.outcomes = []
        self.done = threading.Event()

    def try_both(self):
        if self.done.is_set():
            return
        for call in (lambda: self.sync.Ping(), lambda: self.asynchronous.Ping().get()):
            started = time.monotonic()
            try:
                outcome = "returned " + call()
            except pykivcpp.TimeoutException as e:
                outcome = "timed out"
            except pykivcpp.KivException as e:
                outcome = e
            self.outcomes.append((outcome, time.monotonic() - started))
        self.done.set()

    def expect_refused_at_once(self, because):
        assert self.done.wait(20)
        for outcome, took in self.outcomes:
            assert isinstance(outcome, pykivcpp.KivException), outcome
            assert because in str(outcome) and "asynchronous client" in str(outcome)
            assert took < 1
        # The runtime's threads were not held: the process's calls go on.
        assert self.sync.Ping() == "pong"
        assert self.asynchronous.Ping().get() == "pong"


class Pong:
    def Ping(self):
        return "pong"


def calls_from_a_subscription_callback(serve, topic):
    caller = RuntimeThreadCaller(serve(Pong()).uri)
    tel = topic("TelFunction")
    tel.connect()
    seen = []

    def arrived(subscriber, event):
        seen.append(event.data.getName())
        caller.try_both()

    subscription = tel.cls.staticSubscribeAsync(tel.subscriber, tel.cls.staticGetDataEventFilter(), arrived)
    sample = tel.sample()
    tel.publisher.publish(sample, datetime.timedelta(seconds=1))
    caller.expect_refused_at_once("subscription callbacks")
    tel.publisher.publish(sample, datetime.timedelta(seconds=1))
    assert wait_for(lambda: len(seen) >= 2)
    subscription.close()


def calls_from_a_connection_listener(serve, topic):
    factory = pykivcpp.QemFactory()
    endpoint = f"zpb.rr://127.0.0.1:{free_port()}"
    # The clients come first, so that their listener hears the connection being made.
    caller = RuntimeThreadCaller(endpoint + "/VornCmds")
    registration = caller.sync.registerConnectionListener(lambda connected: connected and caller.try_both())
    server = factory.getServer(endpoint, {})
    Vornif.VornCmds.VornCmdsSyncService.registerService(server, "VornCmds", Pong())
    caller.expect_refused_at_once("connection listeners")
    del registration


def calls_from_a_servant_to_its_own_process(serve, topic):
    caller = RuntimeThreadCaller(serve(Pong()).uri)

    class Relaying:
        def Ping(self):
            caller.try_both()
            return "relayed"

    started = time.monotonic()
    assert serve(Relaying()).sync_client().Ping() == "relayed"
    assert time.monotonic() - started < 1
    caller.expect_refused_at_once("serves the process's services")


@pytest.mark.parametrize("calls", [calls_from_a_subscription_callback, calls_from_a_connection_listener,
                                   calls_from_a_servant_to_its_own_process],
                         ids=["subscription-callback", "connection-listener", "servant"])
def test_a_call_that_the_calling_thread_would_have_to_answer_fails_at_once(serve, topic, calls):
    calls(serve, topic)
