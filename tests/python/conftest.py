"""Fixtures of the Python tests: the modules come from the build tree (the test command
puts its python directory on PYTHONPATH); servers and clients talk over loopback only, or,
for WxSimCmds, which has no binding here, through the test runtime libkiv-fake, whose
clients call the servant registered under their URI in the same process."""

import concurrent.futures
import datetime
import socket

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
        self.endpoint = f"{scheme}://127.0.0.1:{free_port()}"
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

    def sync_client(self, ms=5000):
        return self.client_module(False).staticGetClient(self.factory, self.uri, reply_within(ms), {})

    def async_client(self, ms=5000):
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


def done_future(value):
    future = concurrent.futures.Future()
    future.set_result(value)
    return future
