"""registerService of PelkCmds and WxSimCmds: what it takes, what it refuses, and that a
servant's missing methods show only when their commands arrive."""

import sys

import pytest

import pykivcpp
from conftest import INTERFACES, port_for

SERVICES = [(interface, form) for interface in ("PelkCmds", "WxSimCmds") for form in ("SyncService", "AsyncService")]


def register_function(interface, form):
    return getattr(INTERFACES[interface][0], interface + form).registerService


def fake_server():
    return pykivcpp.QemFactory().getServer(f"fake.rr://127.0.0.1:{port_for('fake.rr')}", {})


def server(interface):
    scheme = INTERFACES[interface][1]
    return pykivcpp.QemFactory().getServer(f"{scheme}://127.0.0.1:{port_for(scheme)}", {})


@pytest.mark.parametrize("interface, form", SERVICES)
def test_arguments_are_positional_and_the_server_required(interface, form):
    register = register_function(interface, form)
    assert register.__doc__.strip().endswith("Internal registration of the service")
    implementation = object()
    with pytest.raises(TypeError):
        register(None, interface, implementation)
    with pytest.raises(TypeError):
        register(server(interface), interface, implementation=implementation)
    with pytest.raises(TypeError):
        register(server(interface), 7, implementation)
    assert register(server(interface), interface, implementation) is None


@pytest.mark.parametrize("interface", ["VornCmds", "PelkCmds", "WxSimCmds"])
@pytest.mark.parametrize("form", ["SyncService", "AsyncService"])
def test_none_is_refused_as_the_implementation(interface, form):
    with pytest.raises(TypeError, match="not None"):
        register_function(interface, form)(server(interface), interface, None)


# The fake server serves WxSimCmds only and names the trait of anything else it is given.
@pytest.mark.parametrize("form, trait", [("SyncService", "pelkif_PelkCmds"), ("AsyncService", "pelkif_AsyncPelkCmds")])
def test_the_server_is_given_the_trait_names_of_the_form(form, trait):
    with pytest.raises(pykivcpp.KivException) as raised:
        register_function("PelkCmds", form)(fake_server(), "PelkCmds", object())
    assert str(raised.value) == "Library libkiv-fake-pelkif.so has no entry point for " + trait


@pytest.mark.parametrize("interface, form", SERVICES)
def test_a_server_that_refuses_keeps_no_reference_to_the_implementation(interface, form):
    implementation = object()
    before = sys.getrefcount(implementation)
    with pytest.raises(pykivcpp.KivException, match="refuses"):
        register_function(interface, form)(fake_server(), "refused", implementation)
    assert sys.getrefcount(implementation) == before


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_a_missing_method_fails_only_its_own_command(serve, asynchronous):
    from conftest import done_future

    class Partial:
        def StopDisturbance(self):
            return done_future("stopped") if asynchronous else "stopped"

    service = serve(Partial(), asynchronous, interface="WxSimCmds")
    client = service.sync_client()
    with pytest.raises(RuntimeError, match="AttributeError.*StartDisturbance"):
        client.StartDisturbance(None)
    assert client.StopDisturbance() == "stopped"
