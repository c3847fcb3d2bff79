"""The names and accessors of the Python modules."""

import pytest

from kivgen import python


def element(modules, module, name):
    return modules[module].package.symbols[name]


def test_units_are_numbered_over_structures_and_interfaces_in_description_order(modules):
    package = modules["vornif"].package
    names = [python.unit_function(e) + " " + e.name for e in python.units(package)]
    assert names[:7] == [
        "bind_Vornif_0001 StartGuidingArgs", "bind_Vornif_0002 BlockArgs", "bind_Vornif_0003 ApplyParamsArgs",
        "bind_Vornif_0004 InjectDisturbanceArgs", "bind_Vornif_0005 RecordTelemArgs", "bind_Vornif_0006 VornCmds",
        "bind_Vornif_0007 TelFunction",
    ]
    assert names[-1] == "bind_Vornif_0013 VornNetworkPerformanceTel"


def test_imports_follow_the_included_descriptions(modules):
    assert python.imports(modules["vornif"]) == ["pykivcpp", "ModVorntypes", "ModPelkif"]
    assert python.imports(modules["vorntypes"]) == ["pykivcpp"]


@pytest.mark.parametrize("module,struct,name,expected", [
    ("vornif", "StartGuidingArgs", "force", [
        ("def", "getForce", "dov::kiv::bindings::method<vornif::StartGuidingArgs, &vornif::StartGuidingArgs::getForce>"),
        ("def", "setForce", "dov::kiv::bindings::method<vornif::StartGuidingArgs, &vornif::StartGuidingArgs::setForce>")]),
    ("vornif", "StartGuidingArgs", "camera", [
        ("def", "getCamera", "dov::kiv::bindings::method<vornif::StartGuidingArgs, &vornif::StartGuidingArgs::getCamera>"),
        ("def", "setCamera", "&dov::kiv::python::setEnumeration<vornif::StartGuidingArgs, vorntypes::Camera, "
                             "&vornif::StartGuidingArgs::setCamera>")]),
    ("vornif", "VornStatusTel", "ao", [
        ("def", "getAo",
         "&dov::kiv::python::getNested<vornif::VornStatusTel, vornif::AOFunction, &vornif::VornStatusTel::getAo>"),
        ("def", "setAo",
         "&dov::kiv::python::setNested<vornif::VornStatusTel, vornif::AOFunction, &vornif::VornStatusTel::setAo>")]),
    ("vornif", "BlockArgs", "values", [
        ("def", "getValues", "&dov::kiv::python::getArray<vornif::BlockArgs, uint32_t, &vornif::BlockArgs::getValues>"),
        ("def", "setValues",
         "&dov::kiv::python::setArray<vornif::BlockArgs, uint32_t, 5, &vornif::BlockArgs::getValues, "
         "&vornif::BlockArgs::setValues>"),
        ("def", "swapValues",
         "&dov::kiv::python::swapArray<vornif::BlockArgs, uint32_t, 5, &vornif::BlockArgs::getValues, "
         "&vornif::BlockArgs::swapValues>"),
        ("def_static", "getValuesShape", "&dov::kiv::python::arrayShape<5>")]),
])
def test_accessors(modules, module, struct, name, expected):
    m = next(m for m in element(modules, module, struct).members if m.name == name)
    made = python.accessors(m, element(modules, module, struct))
    assert [(d, n, c) for d, n, c, _ in made] == expected
    assert [doc for *_, doc in made][:2] == [f"Return {name}", f"Set {name}"]


def test_base_members_are_bound_through_the_derived_class(modules):
    ao = element(modules, "vornif", "AOFunction")
    m = next(m for m in ao.members if m.name == "name")
    assert python.accessors(m, ao)[0][2] == "dov::kiv::bindings::method<vornif::AOFunction, &vornif::AOFunction::getName>"


def test_arrays_of_structures_have_no_accessors(modules):
    m = next(m for m in element(modules, "vorntypes", "SimCentErrors").members if m.name == "wfs_gp1_err")
    assert python.accessors(m, element(modules, "vorntypes", "SimCentErrors")) == []


def test_exceptions_are_built_from_their_description_and_code(modules):
    assert python.exception_arguments(element(modules, "vornif", "VornException")) == "desc"
    assert python.exception_arguments(element(modules, "pelkif", "PelkException")) == "desc, code"


def test_service_submodules_name_the_service_in_lower_case(modules):
    cmds = element(modules, "vornif", "VornCmds")
    assert [python.submodule_doc(cmds, r) for r in ("sync", "async", "sync_service", "async_service")] == [
        "Submodule for vorncmdsSync", "Submodule for vorncmdsAsync",
        "Sync service implementation for vorncmdsSync", "Async service implementation for vorncmdsSync",
    ]
