"""The C++ type map of the abstract classes."""

import pytest

from kivgen import cppnames


def member(modules, module, struct, name):
    s = modules[module].package.symbols[struct]
    return next(m for m in s.members if m.name == name)


@pytest.mark.parametrize("module,struct,name,value,param", [
    ("vornif", "StartGuidingArgs", "force", "bool", "bool"),
    ("vornif", "StartGuidingArgs", "camera", "vorntypes::Camera", "vorntypes::Camera"),
    ("vornif", "BlockArgs", "blockName", "std::string", "const std::string&"),
    ("vornif", "BlockArgs", "values", "dov::kiv::shared_vector<const uint32_t>",
     "const dov::kiv::shared_vector<const uint32_t>&"),
    ("vornif", "RecordTelemArgs", "startTimeTAI", "double", "double"),
    ("vornif", "NetworkStreamStats", "valid_packets", "uint32_t", "uint32_t"),
    ("vornif", "VornStatusTel", "ao", "std::shared_ptr<vornif::AOFunction>",
     "const std::shared_ptr<vornif::AOFunction>&"),
    ("vorntypes", "SimCentErrors", "wfs_gp1_err", "std::vector<std::shared_ptr<vorntypes::CentError>>",
     "const std::vector<std::shared_ptr<vorntypes::CentError>>&"),
    ("pelkif", "VornOutputData", "u4FsTt", "dov::kiv::shared_vector<const float>",
     "const dov::kiv::shared_vector<const float>&"),
])
def test_member_types(modules, module, struct, name, value, param):
    m = member(modules, module, struct, name)
    assert cppnames.value_type(m) == value
    assert cppnames.param_type(m) == param


def test_swap_takes_the_array_by_mutable_reference(modules):
    m = member(modules, "vornif", "BlockArgs", "values")
    assert cppnames.swap_param_type(m) == "dov::kiv::shared_vector<const uint32_t>&"
    with pytest.raises(ValueError):
        cppnames.swap_param_type(member(modules, "vorntypes", "SimCentErrors", "wfs_gp1_err"))


def test_exception_members(modules):
    exc = modules["pelkif"].package.symbols["PelkException"]
    assert [cppnames.value_type(m) for m in exc.members] == ["std::string", "int32_t"]


@pytest.mark.parametrize("module,interface,method,parameter", [
    ("vornif", "VornCmds", "SetCOpt", "const std::shared_ptr<vorntypes::CentOpt>& opt"),
    ("vornif", "VornCmds", "GetConfig", "const std::string& key"),
    ("vornif", "VornCmds", "SetTelTipTiltSource", "vorntypes::Camera camera"),
    ("vornif", "VornCmds", "StopDisturbanceInjection", "double timeTAI"),
    ("vornif", "VornCmds", "Ping", ""),
    ("pelkif", "PelkCmds", "StartGuiding", "uint8_t gp_number"),
])
def test_command_parameters(modules, module, interface, method, parameter):
    m = next(x for x in modules[module].package.symbols[interface].methods if x.name == method)
    assert cppnames.parameter(m) == parameter


def test_async_forms_return_futures(modules):
    results = {f.name: cppnames.result_type(f) for f in modules["vornif"].package.symbols["VornCmds"].forms}
    assert results == {"VornCmds": "std::string", "VornCmdsSync": "std::string",
                       "VornCmdsAsync": "boost::future<std::string>",
                       "AsyncVornCmds": "boost::future<std::string>"}


def test_headers_of_referenced_types_cross_modules(modules):
    s = modules["vornif"].package.symbols
    assert cppnames.type_headers(s["StartGuidingArgs"]) == ["vorntypes/Camera.hpp"]
    assert cppnames.type_headers(s["VornStatusTel"]) == ["vornif/TelFunction.hpp", "vornif/AOFunction.hpp"]
    assert "vornif/VornException.hpp" in cppnames.type_headers(s["VornCmds"])


@pytest.mark.parametrize("line,literal", [
    ('<a b="c">\n', r'"<a b=\"c\">\n"'),
    ("back\\slash", r'"back\\slash"'),
    ("\x01", r'"\001"'),
])
def test_c_string_keeps_the_text_exactly(line, literal):
    assert cppnames.c_string(line) == literal
