"""Members of the topic data classes as Python values: numbers at their limits, strings,
enumerations, nested structures and arrays, and what the entity refuses."""

import gc

import pytest

import pykivcpp
from conftest import Pelkif, Vornif, Vorntypes

U32 = ("NetworkStreamStats", "Valid_packets")


@pytest.fixture
def kiv():
    return pykivcpp.QemFactory().getKiv("zpb.ps://127.0.0.1:1/members")


def make(kiv, name):
    return getattr(Vornif, name).staticCreateDataEntity(kiv)


# (type, member, value written, value read back)
ACCEPTED = [
    (*U32, 0, 0),
    (*U32, 4294967295, 4294967295),
    ("NetworkStreamStats", "Data_transit", True, True),
    ("NetworkStreamStats", "Data_transit", 1, True),
    ("NetworkStreamStats", "Period", 0.1, pytest.approx(0.1, rel=1e-7)),
    ("NetworkStreamStats", "Period", 3.4e38, pytest.approx(3.4e38, rel=1e-7)),
    ("InjectDisturbanceArgs", "StartTimeTAI", 1.7976931348623157e308, 1.7976931348623157e308),
    ("InjectDisturbanceArgs", "StartTimeTAI", -5e-324, -5e-324),
    ("ApplyParamsArgs", "Target", "", ""),
    ("ApplyParamsArgs", "Target", "Kühlung ☃ 望远镜", "Kühlung ☃ 望远镜"),
    ("TelFunction", "Message_time", "x" * 10000, "x" * 10000),
]

# (type, member, value refused, exception)
REFUSED = [
    (*U32, -1, TypeError),
    (*U32, 4294967296, TypeError),
    (*U32, 1.5, TypeError),
    ("NetworkStreamStats", "Data_transit", "yes", TypeError),
    ("NetworkStreamStats", "Period", "0.5", TypeError),
    ("ApplyParamsArgs", "Target", 7, TypeError),
    ("ApplyParamsArgs", "Target", None, TypeError),
    ("StartGuidingArgs", "Camera", 1, TypeError),
    ("InjectDisturbanceArgs", "InjectionPoint", Vornif.TELEM_ALL, TypeError),
]


@pytest.mark.parametrize("name, member, value, expected", ACCEPTED)
def test_accepted_values_read_back(kiv, name, member, value, expected):
    entity = make(kiv, name)
    getattr(entity, "set" + member)(value)
    assert getattr(entity, "get" + member)() == expected


@pytest.mark.parametrize("name, member, value, error", REFUSED)
def test_refused_values_leave_the_entity_unchanged(kiv, name, member, value, error):
    entity = make(kiv, name)
    before = getattr(entity, "get" + member)()
    with pytest.raises(error):
        getattr(entity, "set" + member)(value)
    assert getattr(entity, "get" + member)() == before


@pytest.mark.parametrize("enum, name, member", [
    (Vorntypes.Camera, "StartGuidingArgs", "Camera"),
    (Vornif.DisturbanceInjectionInterface, "InjectDisturbanceArgs", "InjectionPoint"),
    (Vornif.TelemExtractionInterface, "RecordTelemArgs", "RecordingPoint"),
])
def test_enumerations_take_their_own_values_only(kiv, enum, name, member):
    entity = make(kiv, name)
    for value in enum.__members__.values():
        getattr(entity, "set" + member)(value)
        assert getattr(entity, "get" + member)() == value
    last = getattr(entity, "get" + member)()
    for outside in (len(enum.__members__), 1000):
        with pytest.raises(ValueError):
            getattr(entity, "set" + member)(enum(outside))
    assert getattr(entity, "get" + member)() == last


def test_nested_children_share_their_parent_and_outlive_its_object(kiv):
    parent = make(kiv, "VornStatusTel")
    child = parent.getTel_guiding()
    child.setName("through the child")
    assert parent.getTel_guiding().getName() == "through the child"
    del parent
    for _ in range(3):
        gc.collect()
    assert child.getName() == "through the child"
    child.setStatus("still writable")
    assert child.getStatus() == "still writable"


def test_nested_setters_copy_and_refuse_none_and_other_types(kiv):
    parent = make(kiv, "VornStatusTel")
    source = make(kiv, "TelFunction")
    source.setName("copied")
    parent.setGp_centering(source)
    source.setName("changed later")
    assert parent.getGp_centering().getName() == "copied"
    ao = make(kiv, "AOFunction")
    ao.setSource("ao")
    parent.setAo(ao)
    assert parent.getAo().getSource() == "ao"
    for setter, value in (("setGp_centering", None), ("setGp_centering", ao), ("setAo", source)):
        with pytest.raises(TypeError):
            getattr(parent, setter)(value)
    assert parent.getGp_centering().getName() == "copied"


def test_array_views_outlive_their_entity(kiv):
    block = make(kiv, "BlockArgs")
    block.setValues(pykivcpp.SharedVectorUInt32([1, 2, 3, 4, 4294967295]))
    view = block.getValues()
    assert isinstance(view, pykivcpp.SharedVectorUInt32)
    block.setValues(pykivcpp.SharedVectorUInt32([5, 6, 7, 8, 9]))
    assert view.tolist() == [5, 6, 7, 8, 9]
    del block
    for _ in range(3):
        gc.collect()
    assert view.tolist() == [5, 6, 7, 8, 9]


ARRAY_VALUES = {"SharedVectorBool": [True, False, False], "SharedVectorUInt8": [1, 0, 255],
                "SharedVectorInt32": [1, 0, -7], "SharedVectorUInt32": [1, 0, 4294967295],
                "SharedVectorFloat": [1.5, 0.0, -2.0], "SharedVectorDouble": [1.5, 0.0, -2.25e100]}


# An array is equal to a sequence of its values, as Python's own sequences are, and to nothing
# else: a comparison with another kind of object is Python's to answer (False), so that `in`
# and `index` walk a list of anything.
@pytest.mark.parametrize("cls", list(ARRAY_VALUES))
def test_an_array_equals_its_values_and_nothing_else(cls):
    values = ARRAY_VALUES[cls]
    array = getattr(pykivcpp, cls)(values)
    for same in (values, tuple(values), getattr(pykivcpp, cls)(values), array):
        assert array == same and not array != same
    for other in (None, 5, 1.5, "abc", b"abc", object(), {0: values[0]}, values[:-1], values + values[:1],
                  list(reversed(values)), ["a"] * len(values)):
        assert (array == other) is False and (array != other) is True
        assert (other == array) is False
    assert array in [None, 5, array] and None not in [array] and [None, "x", array].index(array) == 2


@pytest.mark.parametrize("name, member, cls, length", [
    ("BlockArgs", "Values", pykivcpp.SharedVectorUInt32, 5),
    ("VornPerformanceControl", "Gp_centering_gp1", pykivcpp.SharedVectorFloat, 2),
    ("VornPerformanceControl", "U5_act", pykivcpp.SharedVectorFloat, 2),
])
def test_arrays_take_their_length_only(kiv, name, member, cls, length):
    entity = make(kiv, name)
    assert getattr(type(entity), "get" + member + "Shape")() == (length,)
    assert getattr(entity, "get" + member + "Shape")() == (length,)
    given = cls(list(range(1, length + 1)))
    getattr(entity, "set" + member)(given)
    assert getattr(entity, "get" + member)().tolist() == list(range(1, length + 1))
    swapped = cls([7] * length)
    getattr(entity, "swap" + member)(swapped)
    assert getattr(entity, "get" + member)().tolist() == [7] * length
    assert swapped.tolist() == [7] * length
    getattr(entity, "set" + member)(getattr(entity, "get" + member)())
    assert getattr(entity, "get" + member)().tolist() == [7] * length
    for wrong in (cls([1] * (length - 1)), cls([1] * (length + 1)), cls([])):
        for operation in ("set", "swap"):
            with pytest.raises(IndexError, match="^invalid size for fixed size array$"):
                getattr(entity, operation + member)(wrong)
    for wrong in (None, [1] * length):
        with pytest.raises(TypeError):
            getattr(entity, "set" + member)(wrong)
    assert getattr(entity, "get" + member)().tolist() == [7] * length


# A new zpb entity's arrays are empty, a new DDS entity's hold zeros.
@pytest.mark.parametrize("cls, member, array, length", [
    (Vornif.BlockArgs, "Values", pykivcpp.SharedVectorUInt32, 5),
    (Pelkif.VornOutputData, "U4FsTt", pykivcpp.SharedVectorFloat, 2),
])
@pytest.mark.parametrize("uri", ["zpb.ps://127.0.0.1:1/members", "dds.ps://0/members"], ids=["zpb", "dds"])
def test_a_new_entity_takes_back_its_own_arrays_only(uri, cls, member, array, length):
    kiv = pykivcpp.QemFactory().getKiv(uri)
    entity, other = cls.staticCreateDataEntity(kiv), cls.staticCreateDataEntity(kiv)
    get = getattr(entity, "get" + member)
    fresh = get().tolist()
    assert fresh in ([], [0] * length)
    for operation in ("set", "swap"):
        getattr(entity, operation + member)(get())
        for wrong in (array([]), array([1] * (length - 1))):
            with pytest.raises(IndexError, match="^invalid size for fixed size array$"):
                getattr(entity, operation + member)(wrong)
        if not fresh:
            # Another entity's empty array is no array of the member's length either.
            with pytest.raises(IndexError):
                getattr(entity, operation + member)(getattr(other, "get" + member)())
    assert get().tolist() == fresh
    getattr(entity, "set" + member)(array(list(range(length))))
    assert get().tolist() == list(range(length))


def test_clones_are_new_owners_and_lists_are_new(kiv):
    tel = make(kiv, "TelFunction")
    tel.setName("original")
    clone = tel.clone()
    key = tel.cloneKey()
    assert clone is not tel and key is not tel
    del tel
    gc.collect()
    assert clone.getName() == "original"
    assert clone.hasKey() is False
    assert isinstance(clone.keyEquals(key), bool)
    with pytest.raises(TypeError):
        clone.keyEquals(None)
    with pytest.raises(TypeError):
        clone.keyEquals(make(kiv, "AOFunction"))
    first, second = Vornif.TelFunction.staticMakeVector(), Vornif.TelFunction.staticMakeVector()
    assert first == [] and first is not second
