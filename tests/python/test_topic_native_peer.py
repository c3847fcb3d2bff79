"""Topics across the language boundary: a C++ application (topic_peer) publishes what Python
receives and receives what Python publishes, over zpb and over DDS."""

import os
import subprocess
import time

import pytest

import pykivcpp
from conftest import DDS_PROPERTIES, SCHEMES, Vornif, check_child_output, millis, subscriber_or_skip, topic_uri

PEER = os.environ.get("VORN_TOPIC_PEER")
pytestmark = pytest.mark.skipif(not PEER, reason="the test command names the native peer in VORN_TOPIC_PEER")


def peer(mode, uri, scheme, seconds=10):
    command = [PEER, mode, uri, str(seconds)]
    if scheme == "dds.ps":
        command.append(DDS_PROPERTIES["dds.qos.profile.file"])
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop(native):
    """Ends the peer and returns what it wrote (standard output, standard error)."""
    native.kill()
    out, err = native.communicate()
    check_child_output(err)
    return out, err


def properties(scheme):
    return DDS_PROPERTIES if scheme == "dds.ps" else {}


@pytest.mark.parametrize("scheme", SCHEMES)
def test_python_receives_what_cxx_publishes(scheme):
    uri = topic_uri(scheme, "peer")
    factory = pykivcpp.QemFactory()
    qos = pykivcpp.PsQosList()
    status = subscriber_or_skip(Vornif.VornStatusTel, factory, uri, qos, properties(scheme))
    block = subscriber_or_skip(Vornif.BlockArgs, factory, uri + "_block", qos, properties(scheme))
    native = peer("publish", uri, scheme)
    try:
        everything = Vornif.VornStatusTel.staticGetDataEventFilter()
        events = status.readDataEvents(everything, 1, millis(8000))
        blocks = block.readDataEvents(Vornif.BlockArgs.staticGetDataEventFilter(), 1, millis(8000))
    finally:
        stop(native)
    assert events and blocks
    sample = events[0].data
    assert (sample.getStatus(), sample.getQuality(), sample.getTel_guiding().getName(),
            sample.getAo().getSource(), sample.getAo().getEnabled()) == ("from C++ ☃", True, "guiding", "wfs", True)
    assert blocks[0].data.getBlockName() == "M4 loop"
    assert blocks[0].data.getValues().tolist() == [1, 2, 3, 4, 4294967295]


@pytest.mark.parametrize("scheme", SCHEMES)
def test_cxx_receives_what_python_publishes(scheme):
    uri = topic_uri(scheme, "peer")
    factory = pykivcpp.QemFactory()
    qos = pykivcpp.PsQosList()
    native = peer("receive", uri, scheme)
    if native.stdout.readline().strip() != "ready":
        err = native.communicate()[1]
        check_child_output(err)
        if "has no entry point" in err:
            pytest.skip(err)
        raise AssertionError(err)
    status = Vornif.VornStatusTel.staticGetPublisher(factory, uri, qos, properties(scheme))
    block = Vornif.BlockArgs.staticGetPublisher(factory, uri + "_block", qos, properties(scheme))
    sample = status.createDataEntity()
    sample.setQuality(False)
    sample.setSim(True)
    sample.setStatus("from Python ü")
    for child in (sample.getTel_guiding(), sample.getGp_centering(), sample.getM1_offload(), sample.getAo()):
        for setter in ("setName", "setStatus", "setMessage", "setMessage_time"):
            getattr(child, setter)("py")
        child.setActive(True)
        child.setEnabled(True)
    sample.getAo().setSource("python source")
    sample.getAo().setLast_switch_time("now")
    args = block.createDataEntity()
    args.setBlockName("from Python")
    args.setValues(pykivcpp.SharedVectorUInt32([9, 8, 7, 6, 5]))
    deadline = time.monotonic() + 8
    while native.poll() is None and time.monotonic() < deadline:
        status.publish(sample, millis(1000))
        block.publish(args, millis(1000))
        time.sleep(0.02)
    out, err = stop(native)
    assert sorted(out.splitlines()) == [
        "block from Python | 9 8 7 6 5",
        "status from Python ü | py | python source | 1",
    ], err
