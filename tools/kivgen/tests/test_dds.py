"""Spellings and sizes of the DDS types, over the model of the source tree's modules."""

import pytest

from kivgen import dds, outputs
from kivgen.model import Kind, Member, Package, Struct

VORNIF = Package(name="vornif")


def member(name, kind, basic=None, ref=None, dimension=None):
    return Member(name=name, type_word="x", kind=kind, basic=basic, ref=ref, dimension=dimension)


@pytest.fixture(scope="module")
def vornif_types(modules):
    return {t.name: t for t in dds.dds_types(modules["vornif"].package)}


@pytest.mark.parametrize("name, size, bounded", [
    ("VornException", 12, True),
    ("StartGuidingArgs", 16, True),
    ("BlockArgs", 288, False),
    ("ApplyParamsArgs", 272, False),
    ("InjectDisturbanceArgs", 20, True),
    ("RecordTelemArgs", 28, True),
    ("TelFunction", 1052, False),
    ("AOFunction", 1572, False),
    ("VornStatusTel", 4984, False),
    ("VornPerformanceTel", 48, True),
    ("VornPerformanceControl", 68, True),
    ("NetworkStreamStats", 24, True),
    ("VornNetworkPerformanceTel", 372, True),
    ("VornCmds_ApplyParamsToCoProcessingTask_In", 12, True),
])
def test_maximum_size_and_boundedness_follow_from_the_members(vornif_types, name, size, bounded):
    assert dds.max_serialized_size(vornif_types[name]) == size
    assert dds.is_bounded(vornif_types[name]) is bounded


def test_every_structure_exception_and_command_argument_has_a_type(modules):
    types = dds.dds_types(modules["vornif"].package)
    assert len(types) == 43
    placeholders = [t for t in types if t.is_placeholder]
    assert [t.name for t in placeholders[:3]] == ["VornException", "VornCmds_SetCOpt_In", "VornCmds_SetCRef_In"]
    assert placeholders[-1].name == "VornCmds_StopTelemetryRecording_In"
    assert all([(m.name, m.basic) for m in t.members] == [("dummy", "uint8_t")] for t in placeholders)


def test_derived_structure_repeats_its_base_members_first(vornif_types):
    assert [m.name for m in vornif_types["AOFunction"].members] == [
        "name", "active", "enabled", "status", "message", "message_time", "source", "last_switch_time"]


@pytest.mark.parametrize("m, cpp, registry", [
    (member("force", Kind.BASIC, basic="boolean"), "bool", "_bool"),
    (member("dummy", Kind.BASIC, basic="uint8_t"), "uint8_t", "_byte"),
    (member("blockName", Kind.STRING), "std::string", "anonymous_string_unbounded"),
    (member("values", Kind.BASIC_ARRAY, basic="uint32_t", dimension=5), "std::array<uint32_t, 5>",
     "anonymous_array_uint32_t_5"),
    (member("tel_guiding", Kind.STRUCT, ref=Struct(name="TelFunction", package=VORNIF)),
     "::generated::dds_::vornif::TelFunction", "generated::dds_::vornif::TelFunction"),
])
def test_member_types_in_the_sample_and_the_registry(m, cpp, registry):
    assert dds.cpp_type(m) == cpp
    assert dds.member_type_registry_name(m) == registry


def test_arrays_of_structures_have_no_dds_form():
    with pytest.raises(ValueError):
        dds.cpp_type(member("wfs", Kind.STRUCT_ARRAY, ref=Struct(name="CentError", package=VORNIF), dimension=3))


def test_enumerations_alone_for_a_module_whose_structures_are_not_needed(modules):
    files = outputs.render(modules["vorntypes"], "dds-enums")
    assert sorted(files) == ["Vorntypes_Dds.hpp", "Vorntypes_DdsTypeObjectSupport.cpp",
                             "Vorntypes_DdsTypeObjectSupport.hpp"]
    assert "enum class Camera : int32_t" in files["Vorntypes_Dds.hpp"]
    assert "struct " not in files["Vorntypes_Dds.hpp"]
    assert "register_Camera_type_identifier" in files["Vorntypes_DdsTypeObjectSupport.cpp"]
    assert '"vorntypes/src/Vorntypes_DdsTypeObjectSupport"' in files["Vorntypes_DdsTypeObjectSupport.cpp"]
