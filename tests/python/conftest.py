"""Fixtures of the Python tests: the modules come from the build tree (the test command
puts its python directory on PYTHONPATH); servers and clients talk over loopback only."""

import concurrent.futures
import datetime
import socket

import pytest

import pykivcpp
import ModVornif
import ModVorntypes

Vornif = ModVornif.Vornif
Vorntypes = ModVorntypes.Vorntypes
VornCmds = Vornif.VornCmds


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reply_within(ms):
    qos = pykivcpp.RrQosList()
    qos.append(pykivcpp.ReplyTime(datetime.timedelta(milliseconds=ms)))
    return qos


class Service:
    """A server on a loopback port with one registered servant, and clients of it."""

    def __init__(self, implementation, asynchronous=False):
        self.factory = pykivcpp.QemFactory()
        self.endpoint = f"zpb.rr://127.0.0.1:{free_port()}"
        self.uri = self.endpoint + "/VornCmds"
        self.server = self.factory.getServer(self.endpoint, {})
        module = VornCmds.VornCmdsAsyncService if asynchronous else VornCmds.VornCmdsSyncService
        module.registerService(self.server, "VornCmds", implementation)
        self.kiv = self.factory.getKiv(self.uri)

    # The default bound is far above any answer, also on a loaded machine or under a sanitizer;
    # the tests of the time-out pass their own.
    def sync_client(self, ms=30000):
        return VornCmds.VornCmdsSync.staticGetClient(self.factory, self.uri, reply_within(ms), {})

    def async_client(self, ms=30000):
        return VornCmds.VornCmdsAsync.staticGetClient(self.factory, self.uri, reply_within(ms), {})


@pytest.fixture
def serve():
    made = []

    def make(implementation, asynchronous=False):
        service = Service(implementation, asynchronous)
        made.append(service)
        return service

    yield make
    for service in made:
        service.server = None


def done_future(value):
    future = concurrent.futures.Future()
    future.set_result(value)
    return future
