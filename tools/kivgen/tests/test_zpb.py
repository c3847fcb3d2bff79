"""Spellings of the zpb data entities and the files of the zpb-entities kinds."""

import pytest

from conftest import CAMERA, CENT_ERROR, VORNIF
from kivgen import outputs, zpb
from kivgen.model import Argument, Interface, Kind, Member, Method, Struct

TEL_FUNCTION = Struct(name="TelFunction", package=VORNIF)
STATUS = Struct(name="VornStatusTel", package=VORNIF)


def member(name, kind, basic=None, ref=None, dimension=None):
    return Member(name=name, type_word="x", kind=kind, basic=basic, ref=ref, dimension=dimension)


@pytest.mark.parametrize("name, field", [
    ("blockName", "blockname"),
    ("startTimeTAI", "starttimetai"),
    ("m4_input_stream", "m4_input_stream"),
    ("default", "default_"),
    ("Class", "class_"),
])
def test_field_name_is_protocs_lower_case_accessor_stem(name, field):
    assert zpb.field_name(member(name, Kind.BASIC, basic="float")) == field


@pytest.mark.parametrize("m, getter, setter", [
    (member("force", Kind.BASIC, basic="boolean"),
     "return message->force();", "message->set_force(value);"),
    (member("blockName", Kind.STRING),
     "return message->blockname();", "message->set_blockname(value);"),
    (member("camera", Kind.ENUM, ref=CAMERA),
     "return static_cast<vorntypes::Camera>(message->camera());",
     "message->set_camera(binding::toProtobufEnum<::generated::zpb::vorntypes::Camera>("
     "value, &::generated::zpb::vorntypes::Camera_IsValid, \"vorntypes::Camera\"));"),
    (member("values", Kind.BASIC_ARRAY, basic="uint32_t", dimension=5),
     "return values_views.view(message->values());",
     "values_views.assign(*message->mutable_values(), value);"),
    (member("tel_guiding", Kind.STRUCT, ref=TEL_FUNCTION),
     "return tel_guiding.child(message, message->tel_guiding());",
     "tel_guiding.assign(message, *message->mutable_tel_guiding(), value, "
     "\"vornif::VornStatusTel\", \"tel_guiding\");"),
])
def test_accessor_bodies_per_member_kind(m, getter, setter):
    assert zpb.getter_body(m) == getter
    assert zpb.setter_body(m, STATUS) == setter


def test_arrays_of_structures_are_copied_element_by_element():
    m = member("wfs_gp1_err", Kind.STRUCT_ARRAY, ref=CENT_ERROR, dimension=1089)
    assert zpb.getter_body(m) == (
        "return binding::createVector<vorntypes::CentError, ::vorntypes::zpb::CentErrorImpl>("
        "message->wfs_gp1_err());")
    assert zpb.setter_body(m, STATUS) == (
        "binding::assignVector<::vorntypes::zpb::CentErrorImpl>(*message->mutable_wfs_gp1_err(), "
        "value, \"vornif::VornStatusTel\", \"wfs_gp1_err\");")


def test_element_and_child_classes_are_included_once(modules):
    sim = next(s for s in modules["vorntypes"].package.structs if s.name == "SimCentErrors")
    assert zpb.child_includes(sim) == ["vorntypes/zpb/CentErrorImpl.hpp"]


def test_child_is_made_on_first_use_over_the_parents_sub_message():
    m = member("ao", Kind.STRUCT, ref=Struct(name="AOFunction", package=VORNIF))
    assert zpb.child_type(m) == (
        "::dov::kiv::zpb::detail::binding::NestedMember<::vornif::AOFunction, ::vornif::zpb::AOFunctionImpl>")


def test_nested_members_are_marked_present_down_to_the_childrens_own_members():
    leaf = member("ao", Kind.STRUCT, ref=Struct(name="AOFunction", package=VORNIF))
    assert zpb.mark_present(leaf) == "if (!target.has_ao()) {\n    target.mutable_ao();\n}"
    inner = Struct(name="Inner", package=VORNIF, members=[leaf])
    assert zpb.mark_present(member("inner", Kind.STRUCT, ref=inner)).splitlines()[-1] == (
        "::vornif::zpb::InnerImpl::markNestedPresent(const_cast<::generated::zpb::vornif::Inner&>(target.inner()));")


@pytest.mark.parametrize("kind, name", [
    ("DataEntity", "generated_zpb_DataEntity_vornif_VornStatusTel"),
    ("MrvSubscriber", "generated_zpb_MrvSubscriber_vornif_VornStatusTel"),
])
def test_entry_point_names_follow_the_traits(kind, name):
    assert zpb.entry_point(STATUS, kind) == name


@pytest.mark.parametrize("m, narrowed", [
    (member("gp_number", Kind.BASIC, basic="uint8_t"), True),
    (member("rate", Kind.BASIC, basic="uint32_t"), False),
    (member("offset", Kind.BASIC, basic="int32_t"), False),
    (member("values", Kind.BASIC_ARRAY, basic="uint8_t", dimension=3), False),
])
def test_only_basic_values_wider_on_the_wire_are_checked(m, narrowed):
    assert zpb.narrowed_from_wire(m) is narrowed


def test_entry_points_are_declared_with_the_runtimes_types(modules):
    header = outputs.render(modules["pelkif"], "zpb-entities")["include/pelkif/zpb/ZpbEntryPoints.hpp"]
    assert "dov::kiv::zpb::detail::PubSubEntry generated_zpb_MrvSubscriber_pelkif_VornOutputData;" in header
    assert "dov::kiv::zpb::detail::DataEntityEntry generated_zpb_DataEntity_pelkif_VornOutputData;" in header
    assert "dov::kiv::zpb::detail::ClientEntry generated_zpb_Client_pelkif_PelkCmdsAsync;" in header
    assert ("dov::kiv::zpb::detail::RegisterServiceEntry generated_zpb_Server_registerService_pelkif_AsyncPelkCmds;"
            in header)


def test_unknown_entry_point_kind_is_refused():
    with pytest.raises(ValueError):
        zpb.entry_point(STATUS, "Factory")


def test_view_constructors_only_where_an_entity_can_be_a_child(modules):
    vornif = modules["vornif"]
    views = {s.name: zpb.has_view_constructors(s, vornif) for s in vornif.package.structs}
    assert views["StartGuidingArgs"] and views["TelFunction"] and views["NetworkStreamStats"]
    assert not views["VornStatusTel"] and not views["VornNetworkPerformanceTel"]


def test_vornif_entities_kind_writes_a_class_per_structure_and_the_entry_points(modules):
    vornif = modules["vornif"]
    files = outputs.render(vornif, "zpb-entities")
    names = [s.name for s in vornif.package.structs]
    assert len(names) == 12
    for name in names:
        assert f"include/vornif/zpb/{name}Impl.hpp" in files
        assert f"{name}Impl.cpp" in files
    assert "include/VornifZpbImpl.hpp" in files
    factories = files["VornifZpbDataEntities.cpp"]
    for name in names:
        assert f"void* generated_zpb_DataEntity_vornif_{name}() {{" in factories
    for path, content in files.items():
        assert content.startswith("// Generated by kivgen from vornif/vornif.xml with zpb/"), path


def test_parent_children_are_marked_and_declared_in_member_order(modules):
    files = outputs.render(modules["vornif"], "zpb-entities")
    source = files["VornNetworkPerformanceTelImpl.cpp"]
    marks = [source.index(f"target.has_{name}()") for name in ["m4_input_stream", "m4_output_stream", "wx_sim_input_stream"]]
    assert marks == sorted(marks)
    header = files["include/vornif/zpb/VornNetworkPerformanceTelImpl.hpp"]
    children = [header.index(f"> {name};") for name in ["m4_input_stream", "m4_output_stream", "wx_sim_input_stream"]]
    assert children == sorted(children)


# The command cases: arguments filled from the model and described as the echo servants read them.

def test_argument_structures_come_after_their_children_and_once_across_interfaces(modules):
    vornif = modules["vornif"].package
    structs = zpb.argument_structs(vornif.interfaces + vornif.interfaces)
    names = [s.trait_name for s in structs]
    assert len(names) == len(set(names))
    assert {"vornif_StartGuidingArgs", "vorntypes_CentOpt", "vorntypes_InterfaceControlArgs"} <= set(names)
    for s in structs:
        for m in s.members_of(Kind.STRUCT):
            assert structs.index(m.ref) < structs.index(s), (s.name, m.name)


def test_arrays_of_structures_are_not_filled_as_arguments(modules):
    sim = next(s for s in modules["vorntypes"].package.structs if s.name == "SimCentErrors")
    interface = Interface(name="Sim", package=VORNIF)
    interface.methods = [Method(name="Load", package=VORNIF, argument=Argument(
        name="errors", type_word="x", kind=Kind.STRUCT, ref=sim))]
    with pytest.raises(ValueError, match="arrays of structures"):
        zpb.argument_structs([interface])


@pytest.mark.parametrize("t, described, value", [
    (Argument(name="gp_number", type_word="x", kind=Kind.BASIC, basic="uint8_t"),
     "describeValue(gp_number)", "sample<uint8_t>(seed, 3)"),
    (Argument(name="camera", type_word="x", kind=Kind.ENUM, ref=CAMERA),
     "describeValue(camera)", "sampleEnum<vorntypes::Camera>(seed, 3, 2)"),
    (Argument(name="status", type_word="x", kind=Kind.STRUCT, ref=STATUS),
     "describe_vornif_VornStatusTel(*status)",
     "filledEntity<::vornif::zpb::VornStatusTelImpl>(&fill_vornif_VornStatusTel, seed + 3)"),
])
def test_arguments_are_described_and_filled_per_kind(t, described, value):
    assert zpb.describe_expression(t, t.name) == described
    assert zpb.argument_expression(t, 3) == value


def test_command_cases_are_written_for_modules_with_interfaces_only(modules):
    assert list(outputs.render(modules["pelkif"], "zpb-command-cases")) == ["PelkifZpbCommandCases.hpp"]
    assert outputs.render(modules["vorntypes"], "zpb-command-cases") == {}
