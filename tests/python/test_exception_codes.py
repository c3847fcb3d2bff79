"""PelkException and WxSimException carry their description and code from a Python servant
to the native servant, across the middleware and back into Python; PelkException also from
a C++ servant."""

import pytest

from conftest import Pelkif, Wxsimif, native

import PelkServants

# interface, its exception class, a command without argument
INTERFACES = [("PelkCmds", Pelkif.PelkException, "GetConfig"), ("WxSimCmds", Wxsimif.WxSimException,
                                                                  "StopDisturbance")]
CODES = [0, 5, -1, 2**31 - 1, -2**31]


class Raising:
    """Raises the exception it is given from every command; an asynchronous servant raises
    it before it returns a future."""

    def __init__(self):
        self.error = None

    def __getattr__(self, command):
        def method(*args):
            raise self.error
        return method


@pytest.fixture(scope="module")
def raising_services():
    from conftest import Service

    made = {}
    for interface, _, _ in INTERFACES:
        for asynchronous in (False, True):
            implementation = Raising()
            made[interface, asynchronous] = (Service(implementation, asynchronous, interface), implementation)
    yield made


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("interface, cls, command", INTERFACES, ids=[i[0] for i in INTERFACES])
def test_description_and_code_reach_the_client(raising_services, interface, cls, command, asynchronous):
    service, implementation = raising_services[interface, asynchronous]
    client = service.sync_client()
    async_client = service.async_client()
    for code in CODES:
        desc = f"limit {code} \u00e9"
        implementation.error = cls(desc, code)
        with pytest.raises(cls) as raised:
            getattr(client, command)()
        assert raised.value.args == (f"::{cls.__module__.split('.')[1].lower()}::{cls.__name__}",)
        assert str(raised.value) == desc
        assert (cls.getDesc(), cls.getCode()) == (desc, code)
        assert (raised.value.getDesc(), raised.value.getCode()) == (desc, code)
        future = getattr(async_client, command)()
        with pytest.raises(cls):
            future.get()
        assert (cls.getDesc(), cls.getCode()) == (desc, code)


@pytest.mark.parametrize("interface, cls, command", INTERFACES, ids=[i[0] for i in INTERFACES])
@pytest.mark.parametrize("args, desc, code, message", [
    (("only",), "only", 0, None),
    (("third ignored", 3, "x"), "third ignored", 3, None),
    ((), "", 0, None),
    (("too big", 2**31), "too big", 0, "cast fail"),
    (("too small", -2**31 - 1), "too small", 0, "cast fail"),
    (("float code", 1.5), "float code", 0, "cast fail"),
    (("text code", "7"), "text code", 0, "cast fail"),
    ((7, "swapped"), "", 0, "cast fail"),
    (("lone \udc80", 7), "", 7, "cast fail"),
])
def test_what_the_factory_cannot_read_is_left_at_its_default(raising_services, capfd, interface, cls, command,
                                                             args, desc, code, message):
    service, implementation = raising_services[interface, False]
    implementation.error = cls(*args)
    with pytest.raises(cls):
        getattr(service.sync_client(), command)()
    assert (cls.getDesc(), cls.getCode()) == (desc, code)
    err = capfd.readouterr().err
    if message is None:
        assert "cpp_exception_factory" not in err
    else:
        assert f"cpp_exception_factory for {cls.__name__}Exc {message}: " in err


@pytest.mark.parametrize("code", CODES)
def test_a_cpp_servants_pelk_exception_reaches_python(serve, code):
    service = serve(native(lambda server, name: PelkServants.registerFailing(server, name, "native", code)),
                    interface="PelkCmds")
    with pytest.raises(Pelkif.PelkException) as raised:
        service.sync_client().StartGuiding(1)
    assert (raised.value.getDesc(), raised.value.getCode()) == ("native", code)
    assert not isinstance(raised.value, Wxsimif.WxSimException)


def test_a_snapshot_keeps_the_code_of_its_time(raising_services):
    service, implementation = raising_services["PelkCmds", False]
    client = service.sync_client()
    implementation.error = Pelkif.PelkException("first", 5)
    with pytest.raises(Pelkif.PelkException):
        client.Handover()
    snapshot = Pelkif.PelkException._new_instance()
    implementation.error = Pelkif.PelkException("second", 9)
    with pytest.raises(Pelkif.PelkException):
        client.Handover()
    assert issubclass(snapshot, Pelkif.PelkException)
    assert (snapshot.getDesc(), snapshot.getCode()) == ("first", 5)
    assert (Pelkif.PelkException.getDesc(), Pelkif.PelkException.getCode()) == ("second", 9)
    Pelkif.PelkException.__del__()
    assert Pelkif.PelkException.getCode() == 9


@pytest.mark.parametrize("interface, cls, command", INTERFACES, ids=[i[0] for i in INTERFACES])
def test_other_failures_are_not_the_interface_exception(raising_services, interface, cls, command):
    service, implementation = raising_services[interface, False]
    implementation.error = ValueError("no such probe")
    with pytest.raises(RuntimeError) as raised:
        getattr(service.sync_client(), command)()
    assert "no such probe" in str(raised.value)
    assert not isinstance(raised.value, (Pelkif.PelkException, Wxsimif.WxSimException))


@pytest.mark.parametrize("interface, cls, command", INTERFACES, ids=[i[0] for i in INTERFACES])
def test_an_exception_completing_a_python_future_keeps_its_code(serve, interface, cls, command):
    import concurrent.futures

    class Later:
        def __getattr__(self, name):
            def method(*args):
                future = concurrent.futures.Future()
                future.set_exception(cls("later", -4))
                return future
            return method

    service = serve(Later(), asynchronous=True, interface=interface)
    with pytest.raises(cls):
        getattr(service.sync_client(), command)()
    assert (cls.getDesc(), cls.getCode()) == ("later", -4)


def test_a_caught_exception_reports_its_own_values_after_later_ones(raising_services):
    service, implementation = raising_services["PelkCmds", False]
    client = service.sync_client()
    caught = []
    for desc, code in (("first", 5), ("second", 9)):
        implementation.error = Pelkif.PelkException(desc, code)
        with pytest.raises(Pelkif.PelkException) as raised:
            client.Handover()
        caught.append(raised.value)
    assert [(e.getDesc(), e.getCode()) for e in caught] == [("first", 5), ("second", 9)]
    assert (Pelkif.PelkException.getDesc(), Pelkif.PelkException.getCode()) == ("second", 9)
    snapshot = caught[0]._new_instance()
    assert issubclass(snapshot, Pelkif.PelkException)
    assert (snapshot.getDesc(), snapshot.getCode()) == ("first", 5)


@pytest.mark.parametrize("interface, cls, command", INTERFACES, ids=[i[0] for i in INTERFACES])
def test_threads_failing_together_each_catch_their_own_values(serve, interface, cls, command):
    import threading
    import time

    class Fixed:
        def __init__(self, error):
            self.error = error

        def __getattr__(self, name):
            def method(*args):
                raise self.error
            return method

    clients = [serve(Fixed(cls(f"thread {i}", i)), interface=interface).sync_client() for i in (1, 2)]
    wrong, caught = [], {1: 0, 2: 0}

    def fail_repeatedly(i, client):
        for _ in range(300):
            try:
                getattr(client, command)()
            except cls as e:
                caught[i] += 1
                # The other thread translates its own failure meanwhile.
                time.sleep(0.0005)
                if (e.getDesc(), e.getCode()) != (f"thread {i}", i):
                    wrong.append((i, e.getDesc(), e.getCode()))

    threads = [threading.Thread(target=fail_repeatedly, args=(i, c)) for i, c in zip((1, 2), clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert caught == {1: 300, 2: 300}
    assert wrong == []
