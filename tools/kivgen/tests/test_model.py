"""What the loader makes of the descriptions: resolution, kinds, flattening, names."""

import pytest

from kivgen.dialect import DECLARATION
from kivgen.loader import load_module
from kivgen.model import FormRole, Kind, ModelError, accessor_suffix


def struct(modules, module, package, name):
    return modules[module].find_package(package).symbols[name]


def test_packages_are_in_text_order_with_the_module_last(modules):
    assert [p.name for p in modules["vornif"].packages] == ["vorntypes", "pelkif", "vornif"]
    assert [p.name for p in modules["pelkif"].packages] == ["vorntypes", "pelkif"]
    assert modules["vornif"].name == "vornif"


def test_vornif_package_holds_its_sixteen_elements_in_order(modules):
    names = [e.name for e in modules["vornif"].package.elements]
    assert names == ["VornException", "StartGuidingArgs", "BlockArgs", "ApplyParamsArgs",
                     "DisturbanceInjectionInterface", "InjectDisturbanceArgs",
                     "TelemExtractionInterface", "RecordTelemArgs", "VornCmds", "TelFunction",
                     "AOFunction", "VornStatusTel", "VornPerformanceTel", "VornPerformanceControl",
                     "NetworkStreamStats", "VornNetworkPerformanceTel"]


def test_base_type_members_come_first_and_the_structures_stay_unrelated(modules):
    ao = struct(modules, "vornif", "vornif", "AOFunction")
    tel = struct(modules, "vornif", "vornif", "TelFunction")
    assert [m.name for m in ao.members] == ["name", "active", "enabled", "status", "message",
                                            "message_time", "source", "last_switch_time"]
    assert [m.name for m in ao.own_members] == ["source", "last_switch_time"]
    assert ao.base is tel and tel.base is None
    assert ao.members[0].owner is tel


@pytest.mark.parametrize("module,package,name,member,kind,ref", [
    ("vornif", "vornif", "StartGuidingArgs", "camera", Kind.ENUM, "vorntypes::Camera"),
    ("vornif", "vornif", "StartGuidingArgs", "force", Kind.BASIC, None),
    ("vornif", "vornif", "BlockArgs", "blockName", Kind.STRING, None),
    ("vornif", "vornif", "BlockArgs", "values", Kind.BASIC_ARRAY, None),
    ("vornif", "vornif", "VornStatusTel", "ao", Kind.STRUCT, "vornif::AOFunction"),
    ("vorntypes", "vorntypes", "SimCentErrors", "img_gp1_err", Kind.STRUCT, "vorntypes::CentError"),
    ("vorntypes", "vorntypes", "SimCentErrors", "wfs_pds_err", Kind.STRUCT_ARRAY, "vorntypes::CentError"),
    ("vorntypes", "vorntypes", "Dummy", "dummy_param", Kind.ENUM, "vorntypes::TelescopeSystem"),
    ("pelkif", "pelkif", "VornOutputData", "gp3Cmd", Kind.BASIC_ARRAY, None),
])
def test_member_kinds_and_named_types_are_resolved(modules, module, package, name, member, kind, ref):
    m = {x.name: x for x in struct(modules, module, package, name).members}[member]
    assert m.kind is kind
    assert (m.ref and "::".join(m.ref.qualified)) == ref


@pytest.mark.parametrize("name,dimension", [("values", 5)])
def test_array_dimension_is_kept(modules, name, dimension):
    (m,) = [x for x in struct(modules, "vornif", "vornif", "BlockArgs").members if x.name == name]
    assert m.dimension == dimension and m.basic == "uint32_t"


@pytest.mark.parametrize("member,getter,setter,swap", [
    ("camera", "getCamera", "setCamera", None),
    ("blockName", "getBlockName", "setBlockName", None),
    ("values", "getValues", "setValues", "swapValues"),
    ("startTimeTAI", "getStartTimeTAI", "setStartTimeTAI", None),
    ("message_time", "getMessage_time", "setMessage_time", None),
    ("m4_input_stream", "getM4_input_stream", "setM4_input_stream", None),
    ("tel_guiding", "getTel_guiding", "setTel_guiding", None),
    ("u4FsTt", "getU4FsTt", "setU4FsTt", "swapU4FsTt"),
    ("wfs_gp1_err", "getWfs_gp1_err", "setWfs_gp1_err", None),
    ("desc", "getDesc", None, None),
])
def test_accessor_names(modules, member, getter, setter, swap):
    everything = [m for mod in modules.values() for p in mod.packages
                  for e in p.structs + p.exceptions for m in e.members]
    m = next(x for x in everything if x.name == member)
    assert (m.getter, m.setter, m.swap) == (getter, setter, swap)


@pytest.mark.parametrize("name,suffix", [("x", "X"), ("_a", "_a"), ("9z", "9z"), ("\u00e9t", "\u00e9t")])
def test_accessor_suffix_raises_only_ascii_letters(name, suffix):
    assert accessor_suffix(name) == suffix


def test_commands_are_numbered_from_one_in_description_order(modules):
    methods = modules["vornif"].package.symbols["VornCmds"].methods
    assert (methods[0].name, methods[0].number) == ("SetCOpt", 1)
    assert (methods[-1].name, methods[-1].number) == ("StopTelemetryRecording", 30)
    assert all(m.throws.name == "VornException" for m in methods)


@pytest.mark.parametrize("module,interface,method,arg,kind,basic", [
    ("vornif", "VornCmds", "GetConfig", "key", Kind.STRING, None),
    ("vornif", "VornCmds", "SetTelTipTiltSource", "camera", Kind.ENUM, None),
    ("vornif", "VornCmds", "StopDisturbanceInjection", "timeTAI", Kind.BASIC, "double"),
    ("vornif", "VornCmds", "SetCOpt", "opt", Kind.STRUCT, None),
    ("pelkif", "PelkCmds", "StartGuiding", "gp_number", Kind.BASIC, "uint8_t"),
    ("pelkif", "PelkCmds", "GetConfig", None, None, None),
])
def test_command_arguments(modules, module, interface, method, arg, kind, basic):
    m = {x.name: x for x in modules[module].package.symbols[interface].methods}[method]
    if arg is None:
        assert m.argument is None
    else:
        assert (m.argument.name, m.argument.kind, m.argument.basic) == (arg, kind, basic)


def test_interface_forms_and_their_traits(modules):
    forms = modules["vornif"].package.symbols["VornCmds"].forms
    assert [(f.name, f.trait_name, f.trait_flag) for f in forms] == [
        ("VornCmds", "vornif_VornCmds", True),
        ("VornCmdsSync", "vornif_VornCmdsSync", True),
        ("VornCmdsAsync", "vornif_VornCmdsAsync", True),
        ("AsyncVornCmds", "vornif_AsyncVornCmds", False),
    ]
    assert [f.role for f in forms if f.is_async] == [FormRole.ASYNC_CLIENT, FormRole.ASYNC_SERVANT]


def test_traited_types_are_structures_and_interface_forms_of_the_own_package(modules):
    names = [t.trait_name for t in modules["pelkif"].package.traited]
    assert names == ["pelkif_VornOutputData", "pelkif_PelkCmds", "pelkif_PelkCmdsSync",
                     "pelkif_PelkCmdsAsync", "pelkif_AsyncPelkCmds"]


@pytest.mark.parametrize("module,name,value", [
    ("vornif", "StartGuidingArgs", 0x99BC84E1),
    ("vornif", "VornCmds", 0x1C6FC2F3),
    ("vorntypes", "SimCentErrors", 0x0C5E8FF9),
    ("pelkif", "VornOutputData", 0x2E811264),
    ("pelkif", "PelkCmds", 0xEB759D6B),
])
def test_type_hashes_come_from_the_data_file(modules, module, name, value):
    assert modules[module].package.symbols[name].type_hash == value


def test_included_packages_keep_their_own_type_hashes(modules):
    assert modules["vornif"].find_package("vorntypes").symbols["RefPos"].type_hash == 0x67C91967


def test_enumerators_count_from_zero(modules):
    vt = modules["vorntypes"].package.symbols
    assert vt["TelescopeSystem"].values[-1] == ("TEL_NONE", 14)
    assert vt["DataFlow"].values[-1] == ("NONE", 3)
    assert vt["Camera"].values[0] == ("CAMERA_NONE", 0)
    assert modules["vornif"].package.symbols["TelemExtractionInterface"].values[5] == ("TELEM_M4", 5)


def load_text(tmp_path, package_body, name="m"):
    path = tmp_path / f"{name}.xml"
    path.write_text(f'{DECLARATION}\n<types>\n<package name="{name}">\n{package_body}</package>\n</types>\n')
    return load_module(str(path))


def member(name, type_, extra=""):
    return f'<member name="{name}" type="{type_}"{extra} key="false">\n</member>\n'


ENUM = '<enum name="E">\n<enumerator name="A">\n</enumerator>\n</enum>\n'


@pytest.mark.parametrize("body,message", [
    ('<struct name="S" trace="false">\n' + member("x", "nonBasic", ' nonBasicTypeName="Nope"') + "</struct>\n", "unknown type"),
    ('<struct name="S" trace="false">\n' + member("x", "nonBasic", ' nonBasicTypeName="::other::T"') + "</struct>\n", "not part of module"),
    (ENUM + '<struct name="S" trace="false">\n' + member("x", "nonBasic", ' nonBasicTypeName="E" arrayDimensions="[2]"') + "</struct>\n", "arrays of enumerations"),
    ('<struct name="S" trace="false">\n' + member("x", "string", ' arrayDimensions="[2]"') + "</struct>\n", "arrays of strings"),
    ('<struct name="S" trace="false">\n' + member("x", "float", ' arrayDimensions="[0]"') + "</struct>\n", "arrayDimensions"),
    ('<struct name="S" trace="false">\n' + member("x", "long") + "</struct>\n", "unknown type"),
    ('<struct name="S" baseType="T" trace="false">\n</struct>\n<struct name="T" baseType="S" trace="false">\n</struct>\n', "cycle"),
    ('<struct name="S" trace="false">\n</struct>\n<struct name="S" trace="false">\n</struct>\n', "declared twice"),
    ('<struct name="T" trace="false">\n' + member("x", "float") + '</struct>\n<struct name="S" baseType="T" trace="false">\n' + member("x", "float") + "</struct>\n", "same name"),
    ('<interface name="I">\n<method name="M" returnType="string" throws="X">\n</method>\n</interface>\n', "not an exception"),
])
def test_descriptions_that_cannot_be_modelled_are_refused(tmp_path, body, message):
    with pytest.raises(ModelError, match=message):
        load_text(tmp_path, body)


def test_a_description_outside_the_dialect_is_refused(tmp_path):
    with pytest.raises(ModelError, match="trailing blank"):
        load_text(tmp_path, ENUM.replace("</enum>", "</enum> "))
