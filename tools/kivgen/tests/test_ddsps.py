"""Spellings of the DDS data entities and entry points."""

import pytest

from kivgen import ddsps, outputs
from kivgen.model import Kind


@pytest.fixture(scope="module")
def vornif(modules):
    return {s.name: s for s in modules["vornif"].package.structs}


def member_of(struct, name):
    return next(m for m in struct.members if m.name == name)


@pytest.mark.parametrize("struct, name, getter, setter", [
    ("StartGuidingArgs", "force", "return m_sample->force;", "m_sample->force = value;"),
    ("StartGuidingArgs", "camera", "return static_cast<::vorntypes::Camera>(m_sample->camera);",
     "m_sample->camera = static_cast<::generated::dds_::vorntypes::Camera>(value);"),
    ("BlockArgs", "blockName", "return m_sample->blockName;", "m_sample->blockName = value;"),
    ("BlockArgs", "values", "return m_values.view();", "m_values.assign(value);"),
    ("VornStatusTel", "ao", "return m_ao.child(m_sample, &DdsType::ao);",
     "m_ao.assign(m_sample, &DdsType::ao, value);"),
])
def test_accessors_read_and_write_the_sample_or_the_members_binding(vornif, struct, name, getter, setter):
    m = member_of(vornif[struct], name)
    assert ddsps.getter_body(m) == getter
    assert ddsps.setter_body(m) == setter


@pytest.mark.parametrize("struct, name, value, param", [
    ("VornStatusTel", "ao", "std::shared_ptr<::vornif::AOFunction>", "const std::shared_ptr<::vornif::AOFunction>&"),
    ("InjectDisturbanceArgs", "injectionPoint", "::vornif::DisturbanceInjectionInterface",
     "::vornif::DisturbanceInjectionInterface"),
    ("BlockArgs", "values", "::dov::kiv::shared_vector<const uint32_t>",
     "const ::dov::kiv::shared_vector<const uint32_t>&"),
])
def test_accessor_types_are_spelled_from_the_global_namespace(vornif, struct, name, value, param):
    # Inside generated::ddsimpl::vornif a plain "vornif::" names the entity classes.
    m = member_of(vornif[struct], name)
    assert ddsps.value_type(m) == value
    assert ddsps.param_type(m) == param


def test_only_arrays_and_nested_members_have_bindings(vornif):
    assert [m.name for m in ddsps.bound_members(vornif["VornStatusTel"])] == [
        "tel_guiding", "gp_centering", "m1_offload", "ao"]
    assert ddsps.bound_members(vornif["RecordTelemArgs"]) == []
    # A nested member's child is made on first use, not with the entity.
    assert ddsps.prebuilt_members(vornif["VornStatusTel"]) == []
    assert [m.name for m in ddsps.prebuilt_members(vornif["BlockArgs"])] == ["values"]
    with pytest.raises(ValueError):
        ddsps.binding_init(member_of(vornif["VornStatusTel"], "ao"))
    assert ddsps.binding_type(member_of(vornif["VornStatusTel"], "ao")) == (
        "::dov::kiv::dds::detail::binding::Structure<::vornif::AOFunction, "
        "::generated::dds_::vornif::AOFunction, ::generated::ddsimpl::vornif::AOFunction>")
    assert ddsps.child_headers(vornif["VornStatusTel"]) == [
        "ddsimpl/vornif/TelFunction.hpp", "ddsimpl/vornif/AOFunction.hpp"]


def test_entry_points_are_named_after_kind_and_trait(vornif):
    assert ddsps.entry_point(vornif["VornStatusTel"], "MrvSubscriber") == (
        "generated_dds_MrvSubscriber_vornif_VornStatusTel")
    with pytest.raises(ValueError):
        ddsps.entry_point(vornif["VornStatusTel"], "Client")


def test_every_structure_has_an_entity_and_a_publisher(modules):
    module = modules["vornif"]
    paths = [p for p, _, _ in outputs.plan(module, "dds-entities")]
    assert "ddsimpl/vornif/VornStatusTel.hpp" in paths
    assert len([p for p in paths if p.endswith("DdsEntity.cpp")]) == 12
    assert len(outputs.plan(module, "dds-publishers")) == 12


def test_a_key_of_scalars_is_its_own_handle_and_any_string_makes_it_a_digest():
    from kivgen.dds import DdsType
    from kivgen.model import Member

    def typed(*members):
        return DdsType("Keyed", None, list(members))

    sensor = Member(name="sensor", type_word="uint32_t", kind=Kind.BASIC, basic="uint32_t", key=True)
    value = Member(name="value", type_word="double", kind=Kind.BASIC, basic="double")
    label = Member(name="label", type_word="string", kind=Kind.STRING, key=True)
    wide = [Member(name=f"d{i}", type_word="double", kind=Kind.BASIC, basic="double", key=True) for i in range(3)]
    assert ddsps.key_members(typed(sensor, value)) == [sensor]
    assert ddsps.key_fits_handle(typed(sensor, value))
    assert not ddsps.key_fits_handle(typed(sensor, label))
    assert not ddsps.key_fits_handle(typed(*wide))
