"""The in-memory data-access client as the data classes use it: values are copies, kept per
type, and read back into entities of any binding."""

import pytest

import pykivcpp
from conftest import Vornif, Vorntypes


@pytest.fixture
def da():
    return pykivcpp.DataAccessSync(pykivcpp.QemFactory().getKiv("zpb.ps://127.0.0.1:1/da"))


def test_written_values_are_read_back_per_type_as_copies(da):
    args = Vornif.ApplyParamsArgs.staticCreateDataEntityDa(da)
    info = pykivcpp.SampleInfo()
    args._internalReadDa(da, info)
    assert not info.valid

    args.setTarget("task a")
    args._internalWriteDa(da)
    args.setTarget("changed after the write")
    ref = Vorntypes.RefPos.staticCreateDataEntityDa(da)
    ref.setRefPosX(7)
    ref._internalWriteDa(da)
    args._internalWriteDa(da)

    read = Vornif.ApplyParamsArgs.staticCreateDataEntityDa(da)
    read._internalReadDa(da, info)
    assert (info.valid, info.sequence, read.getTarget()) == (True, 2, "changed after the write")
    other = Vorntypes.RefPos.staticCreateDataEntityDa(da)
    other._internalReadDa(da, info)
    assert (info.sequence, other.getRefPosX()) == (1, 7)


def test_a_data_access_object_is_reached_through_its_ref_attribute(da):
    class Wrapper:
        def __init__(self, client):
            self.ref = lambda: client

    made = Vornif.StartGuidingArgs.staticCreateDataEntityDa(Wrapper(da))
    assert made.getForce() is False
    with pytest.raises(AttributeError):
        Vornif.StartGuidingArgs.staticCreateDataEntityDa(object())

    class NotCallable:
        ref = 1

    with pytest.raises(TypeError):
        made._internalWriteDa(NotCallable())
