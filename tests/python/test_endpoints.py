"""The zpb endpoints a Python program names: a port is a decimal number from 1 to 65535, and any
other makes no entity of any kind, failing at once with a KivException that names the URI."""

import pytest

import pykivcpp
from conftest import Vornif

# the port as written -> whether it names one
PORTS = {"0": False, "1": True, "65535": True, "65536": False, "70000": False, "99999": False, "-1": False,
         "abc": False, "": False, "99999999999999999999": False}

KINDS = {
    "publisher": lambda f, a: Vornif.TelFunction.staticGetPublisher(f, f"zpb.ps://{a}/port/tel",
                                                                     pykivcpp.PsQosList(), {}),
    "subscriber": lambda f, a: Vornif.TelFunction.staticGetSubscriber(f, f"zpb.ps://{a}/port/tel",
                                                                       pykivcpp.PsQosList(), {}),
    "mrv subscriber": lambda f, a: Vornif.TelFunction.staticGetMrvSubscriber(f, f"zpb.ps://{a}/port/tel",
                                                                              pykivcpp.PsQosList(), {}),
    "sync client": lambda f, a: Vornif.VornCmds.VornCmdsSync.staticGetClient(f, f"zpb.rr://{a}/VornCmds",
                                                                               pykivcpp.RrQosList(), {}),
    "async client": lambda f, a: Vornif.VornCmds.VornCmdsAsync.staticGetClient(f, f"zpb.rr://{a}/VornCmds",
                                                                                 pykivcpp.RrQosList(), {}),
    "server": lambda f, a: f.getServer(f"zpb.rr://{a}", {}),
}


@pytest.mark.parametrize("port", list(PORTS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_an_entity_is_made_only_on_a_port_from_1_to_65535(kind, port):
    factory = pykivcpp.QemFactory()
    authority = f"127.0.0.1:{port}"
    if PORTS[port]:
        assert KINDS[kind](factory, authority) is not None
        return
    with pytest.raises(pykivcpp.KivException) as refused:
        KINDS[kind](factory, authority)
    assert f"://{authority}" in str(refused.value)
