"""Interface exceptions as Python objects: an instance, made in Python or caught from a call,
reports its own description and code, shows its description as its str, and pickles, so
that it crosses multiprocessing and concurrent.futures; the class reports the exception
translated last."""

import concurrent.futures
import multiprocessing
import pickle

import pytest

from conftest import Pelkif, Vornif, Wxsimif

EXCEPTIONS = [Vornif.VornException, Pelkif.PelkException, Wxsimif.WxSimException]
# interface and a command of each exception's module, to have one raised across a call
SERVANT_OF = {Vornif.VornException: ("VornCmds", "Ping"), Pelkif.PelkException: ("PelkCmds", "GetConfig"),
              Wxsimif.WxSimException: ("WxSimCmds", "StopDisturbance")}


def values(e):
    return (e.getDesc(), e.getCode()) if hasattr(e, "getCode") else (e.getDesc(),)


def expected(cls, desc, code):
    return (desc, code) if hasattr(cls, "getCode") else (desc,)


# arguments of the instance -> its description and code (read as the servants read them)
MADE = [
    (("local", 7), "local", 7),
    (("only",), "only", 0),
    ((), "", 0),
    ((b"bytes \xc3\xa9", -2), "bytes \u00e9", -2),
    (("lone \udc80", 5), "lone \udc80", 5),
    (("too big", 2**31), "too big", 0),
    ((7, "swapped"), "", 0),
]


@pytest.mark.parametrize("args, desc, code", MADE)
@pytest.mark.parametrize("cls", EXCEPTIONS, ids=lambda c: c.__name__)
def test_an_instance_made_in_python_reports_its_own_values(cls, args, desc, code):
    before = values(cls)
    made = cls(*args)
    assert values(made) == expected(cls, desc, code)
    assert str(made) == desc
    assert values(cls) == before
    copy = pickle.loads(pickle.dumps(made))
    assert type(copy) is cls and copy.args == made.args
    assert values(copy) == expected(cls, desc, code)


@pytest.mark.parametrize("cls", EXCEPTIONS, ids=lambda c: c.__name__)
def test_a_caught_instance_pickles_with_its_values_and_is_caught_as_its_class(serve, cls):
    interface, command = SERVANT_OF[cls]
    raised = []

    class Raising:
        def __getattr__(self, name):
            def method(*args):
                raise raised[-1]
            return method

    client = serve(Raising(), interface=interface).sync_client()
    caught = []
    for desc, code in (("first \u00e9", 5), ("second", -9)):
        raised.append(cls(desc, code))
        with pytest.raises(cls) as error:
            getattr(client, command)()
        caught.append(error.value)
    assert values(cls) == expected(cls, "second", -9)
    copies = [pickle.loads(pickle.dumps(e)) for e in caught]
    for e, (desc, code) in zip(caught + copies, [("first \u00e9", 5), ("second", -9)] * 2):
        assert values(e) == expected(cls, desc, code)
        assert str(e) == desc
        assert e.args == (f"::{cls.__module__.split('.')[1].lower()}::{cls.__name__}",)
        with pytest.raises(cls):
            raise e
    assert values(cls) == expected(cls, "second", -9)


def raise_in_worker(desc, code):
    raise Pelkif.PelkException(desc, code)


def test_an_exception_crosses_a_process_pool():
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        future = pool.submit(raise_in_worker, "in the worker", 42)
        with pytest.raises(Pelkif.PelkException) as raised:
            future.result(timeout=600)
    assert (raised.value.getDesc(), raised.value.getCode(), str(raised.value)) == ("in the worker", 42,
                                                                                  "in the worker")
