"""The topic types of ModPelkif and ModWxsimif from Python: which values the setters of
VornOutputData and DisturbanceParam take and refuse and what their entity methods give, on
the entities of each binding that makes them here; and VornOutputData over zpb through every
kind of reader of its family."""

import threading

import pytest

import pykivcpp
from conftest import DDS_PROPERTIES, MODULE_TOPICS, Pelkif, Wxsimif, millis, topic_uri

# A middleware instance of each binding that makes entities of the type here.
SOURCES = {
    "VornOutputData": ["zpb.ps://127.0.0.1:1/t", "dds.ps://0/t"],
    "DisturbanceParam": ["dds.ps://0/t", "fake.rr://127.0.0.1:1/t"],
}
CASES = [(name, uri) for name, uris in SOURCES.items() for uri in uris]
CLASSES = {"VornOutputData": Pelkif.VornOutputData, "DisturbanceParam": Wxsimif.DisturbanceParam}


def new_entity(name, uri):
    return CLASSES[name].staticCreateDataEntity(pykivcpp.QemFactory().getKiv(uri))


@pytest.mark.parametrize("uri", SOURCES["DisturbanceParam"])
@pytest.mark.parametrize("value, taken", [
    (0, True), (4294967295, True), (True, True),
    (-1, False), (2**32, False), (1.0, False), ("1", False), (None, False),
])
def test_iterations_take_unsigned_32_bit_integers_only(uri, value, taken):
    entity = new_entity("DisturbanceParam", uri)
    entity.setIterations(7)
    if taken:
        entity.setIterations(value)
        assert entity.getIterations() == int(value)
    else:
        with pytest.raises(TypeError):
            entity.setIterations(value)
        assert entity.getIterations() == 7


@pytest.mark.parametrize("uri", SOURCES["DisturbanceParam"])
def test_file_names_are_utf_8_text_or_raw_bytes(uri):
    entity = new_entity("DisturbanceParam", uri)
    setters = ["setWfDisturbanceFileName", "setFieldDisturbanceFileNameGpA", "setFieldDisturbanceFileNameGpB",
               "setFieldDisturbanceFileNameGpC"]
    for i, setter in enumerate(setters):
        getattr(entity, setter)(f"gp{i} \u00e9\u2126" * (i * 100 + 1))
    for i, setter in enumerate(setters):
        assert getattr(entity, "g" + setter[1:])() == f"gp{i} \u00e9\u2126" * (i * 100 + 1)
    entity.setWfDisturbanceFileName(b"caf\xc3\xa9")
    assert entity.getWfDisturbanceFileName() == "caf\u00e9"
    entity.setWfDisturbanceFileName(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        entity.getWfDisturbanceFileName()
    for refused in ("\ud800", 3, None):
        with pytest.raises(TypeError):
            entity.setFieldDisturbanceFileNameGpA(refused)
    assert entity.getFieldDisturbanceFileNameGpA() == "gp1 \u00e9\u2126" * 101


@pytest.mark.parametrize("uri", SOURCES["VornOutputData"])
@pytest.mark.parametrize("value, expected", [
    (True, True), (False, False), (None, False), (0, False), (3, True), (2.5, True), (0.0, False),
    ("yes", TypeError), ([1], TypeError),
])
def test_validity_flags_take_what_has_a_truth_value(uri, value, expected):
    entity = new_entity("VornOutputData", uri)
    entity.setGp2CmdValid(True)
    if expected is TypeError:
        with pytest.raises(TypeError):
            entity.setGp2CmdValid(value)
        assert entity.getGp2CmdValid() is True
    else:
        entity.setGp2CmdValid(value)
        assert entity.getGp2CmdValid() is expected


@pytest.mark.parametrize("uri, fresh", [(SOURCES["VornOutputData"][0], []), (SOURCES["VornOutputData"][1], [0, 0])])
def test_arrays_hold_two_floats_and_are_views_of_the_entity(uri, fresh):
    entity = new_entity("VornOutputData", uri)
    assert entity.getMsFsTt().tolist() == fresh
    entity.setMsFsTt(pykivcpp.SharedVectorFloat([1.5, -2.0]))
    view = entity.getMsFsTt()
    given = pykivcpp.SharedVectorFloat([3.0, 4.0])
    entity.swapMsFsTt(given)
    assert given.tolist() == [3.0, 4.0]
    assert entity.getMsFsTt().tolist() == [3.0, 4.0]
    if uri.startswith("dds"):
        assert view.tolist() == [3.0, 4.0]  # a view of the sample, not a copy
    for wrong in ([], [1.0], [1.0, 2.0, 3.0]):
        with pytest.raises(IndexError, match="^invalid size for fixed size array$"):
            entity.setMsFsTt(pykivcpp.SharedVectorFloat(wrong))
    with pytest.raises(TypeError):
        entity.setMsFsTt([1.0, 2.0])
    assert entity.getMsFsTt().tolist() == [3.0, 4.0]
    assert Pelkif.VornOutputData.getMsFsTtShape() == (2,)


def set_all(entity, name):
    if name == "VornOutputData":
        # Every array, so that the entity also fits a binding that holds exactly two elements.
        for i, array in enumerate(("U4FsTt", "U5FsTt", "MsFsTt", "Gp1Cmd", "Gp2Cmd", "Gp3Cmd")):
            getattr(entity, "set" + array)(pykivcpp.SharedVectorFloat([0.5 * i, -0.25 * i]))
        entity.setGp3CmdValid(True)
    else:
        entity.setFieldDisturbanceFileNameGpC("c.fits")
        entity.setIterations(12)


def members(entity, name):
    if name == "VornOutputData":
        return entity.getU5FsTt().tolist(), entity.getGp3CmdValid()
    return entity.getFieldDisturbanceFileNameGpC(), entity.getIterations()


@pytest.mark.parametrize("name, uri", CASES)
def test_clones_are_independent_and_no_entity_has_a_key(name, uri):
    entity = new_entity(name, uri)
    set_all(entity, name)
    copy = entity.clone()
    assert type(copy) is CLASSES[name]
    assert members(copy, name) == members(entity, name)
    key = entity.cloneKey()
    assert members(key, name) == members(new_entity(name, uri), name)
    if name == "VornOutputData":
        copy.setGp3CmdValid(False)
    else:
        copy.setIterations(13)
    assert members(copy, name) != members(entity, name)
    assert not entity.hasKey()
    assert not entity.keyEquals(entity) and not entity.keyEquals(copy)
    with pytest.raises(TypeError):
        entity.keyEquals(None)


@pytest.mark.parametrize("name", list(SOURCES))
def test_values_pass_the_data_access_client_between_bindings(name):
    written_by, read_by = SOURCES[name]
    da = pykivcpp.DataAccessSync(pykivcpp.QemFactory().getKiv(written_by))
    written = CLASSES[name].staticCreateDataEntityDa(da)
    set_all(written, name)
    written._internalWriteDa(da)
    read = new_entity(name, read_by)
    info = pykivcpp.SampleInfo()
    read._internalReadDa(da, info)
    assert info.valid
    assert members(read, name) == members(written, name)


VORN_OUTPUT_DATA = next(s for s in MODULE_TOPICS if s.name == "VornOutputData")


def test_vorn_output_data_reaches_every_kind_of_reader(topic):
    t = topic(VORN_OUTPUT_DATA)
    mrv = t.cls.staticGetMrvSubscriber(t.factory, t.uri, t.qos, {})
    t.connect()
    arrived = threading.Event()
    delivered, polled = [], []

    def on_event(subscriber, event):
        delivered.append(event.data.getGp1Cmd().tolist())
        arrived.set()

    everything = t.cls.staticGetDataEventFilter()
    synchronous = t.cls.staticSubscribe(t.subscriber, everything,
                                        lambda s, e: polled.append(e.getData().getGp1CmdValid()))

    sample = t.sample()
    sample.setGp1Cmd(pykivcpp.SharedVectorFloat([0.125, -8.0]))
    sample.setGp1CmdValid(True)
    t.publisher.publish(sample, millis(1000))
    assert t.subscriber.poll(1, millis(2000)) == 1
    assert polled == [True]
    synchronous.close()

    asynchronous = t.cls.staticSubscribeAsync(t.subscriber, everything, on_event)
    t.publisher.publish(sample, millis(1000))
    assert arrived.wait(5)
    assert delivered[-1] == [0.125, -8.0]
    latest = mrv.readMostRecent(millis(1000))
    assert [s.getGp1Cmd().tolist() for s in latest] == [[0.125, -8.0]]
    asynchronous.close()
    mrv.close()


def test_disturbance_param_is_published_over_dds():
    factory = pykivcpp.QemFactory()
    uri = topic_uri("dds.ps", "disturbance")
    properties = DDS_PROPERTIES
    cls = Wxsimif.DisturbanceParam
    publisher = cls.staticGetPublisher(factory, uri, pykivcpp.PsQosList(), properties)
    assert isinstance(publisher, Wxsimif.DisturbanceParamPublisher)
    assert publisher.getKiv().binding() == "dds"
    sample = publisher.createDataEntity()
    sample.setWfDisturbanceFileName("wf.fits")
    sample.setIterations(4294967295)
    publisher.publish(sample, millis(1000))
    publisher.publishWithTimestamp(1234.5, sample, 0.5)
    publisher.close()
