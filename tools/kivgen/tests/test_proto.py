"""The protobuf spelling of members, arguments, results and schema frames."""

import pytest

from conftest import CAMERA, CENT_ERROR, VORNIF, VORNTYPES
from kivgen import outputs, proto
from kivgen.model import (Argument, ExceptionType, Interface, Kind, Member, Method,
                          ModelError, Module, Package, Struct)

PELKIF = Package(name="pelkif")
BLOCK_ARGS = Struct(name="BlockArgs", package=VORNIF)
VORN_EXCEPTION = ExceptionType(name="VornException", package=VORNIF)


def basic(name, word, dimension=None):
    kind = Kind.BASIC_ARRAY if dimension else Kind.BASIC
    return Member(name=name, type_word=word, kind=kind, basic=word, dimension=dimension)


@pytest.mark.parametrize("word, field", [
    ("boolean", "required bool quality = 1;"),
    ("uint8_t", "required uint32 quality = 1;"),
    ("int32_t", "required sfixed32 quality = 1;"),
    ("uint32_t", "required fixed32 quality = 1;"),
    ("float", "required float quality = 1;"),
    ("double", "required double quality = 1;"),
])
def test_basic_members_are_required_fixed_width_fields(word, field):
    assert proto.proto_field(basic("quality", word), 1) == field


@pytest.mark.parametrize("member, number, field", [
    (Member(name="blockName", type_word="string", kind=Kind.STRING), 1,
     "required string blockName = 1;"),
    (basic("values", "uint32_t", 5), 2, "repeated fixed32 values = 2 [packed = true];"),
    (basic("gp1_cent_err", "float", 2), 5, "repeated float gp1_cent_err = 5 [packed = true];"),
    (Member(name="camera", type_word="nonBasic", kind=Kind.ENUM, ref=CAMERA), 1,
     "required .generated.zpb.vorntypes.Camera camera = 1;"),
    (Member(name="img_gp1_err", type_word="nonBasic", kind=Kind.STRUCT, ref=CENT_ERROR), 1,
     "required .generated.zpb.vorntypes.CentError img_gp1_err = 1;"),
    (Member(name="wfs_gp1_err", type_word="nonBasic", kind=Kind.STRUCT_ARRAY, ref=CENT_ERROR,
            dimension=1089), 5,
     "repeated .generated.zpb.vorntypes.CentError wfs_gp1_err = 5;"),
])
def test_member_kinds_give_their_labels_and_types(member, number, field):
    assert proto.proto_field(member, number) == field


def test_members_are_numbered_from_one_in_order():
    members = [basic("name", "boolean"), basic("active", "boolean"), basic("source", "float")]
    assert [line.split(" = ")[1] for line in proto.member_fields(members)] == ["1;", "2;", "3;"]


def test_argument_of_a_command_is_its_only_required_field():
    method = Method(name="StartGuiding", package=PELKIF, number=2,
                    argument=Argument(name="gp_number", type_word="uint8_t", kind=Kind.BASIC,
                                      basic="uint8_t"))
    assert proto.in_fields(method) == ["required uint32 gp_number = 1;"]
    assert proto.in_fields(Method(name="Ping", package=VORNIF, number=7)) == []


def test_result_carries_optional_value_and_exception_named_after_it():
    interface = Interface(name="VornCmds", package=VORNIF)
    method = Method(name="Ping", package=VORNIF, number=7, throws=VORN_EXCEPTION,
                    interface=interface)
    assert proto.out_message(method) == "VornCmds_Ping_Out"
    assert proto.out_fields(method) == [
        "optional string retval = 1;",
        "optional .generated.zpb.vornif.VornException exVornException = 2;",
    ]


def test_oneof_members_are_numbered_and_named_after_their_methods():
    interface = Interface(name="VornCmds", package=VORNIF)
    interface.methods = [Method(name=n, package=VORNIF, number=k, interface=interface)
                         for k, n in enumerate(["SetCOpt", "EnableTelIF"], start=1)]
    assert proto.oneof_members(interface, proto.in_message) == [
        ".generated.zpb.vornif.VornCmds_SetCOpt_In SetCOpt = 1;",
        ".generated.zpb.vornif.VornCmds_EnableTelIF_In EnableTelIF = 2;",
    ]
    assert proto.local_name(interface, proto.reply_message(interface)) == \
        ".generated.zpb.vornif.VornCmds_Reply"


def test_imports_list_runtime_schemas_then_included_modules_in_include_order():
    module = Module(description="vornif.xml", display_name="vornif/vornif.xml",
                    packages=[VORNTYPES, PELKIF, VORNIF])
    assert proto.imports(module) == ["zpb.proto", "kivTypes.proto", "Vorntypes.proto",
                                     "Pelkif.proto"]
    assert proto.schema_file(module.name) == "Vornif.proto"
    assert proto.proto_package(module.name) == "generated.zpb.vornif"


def test_element_without_protobuf_form_is_refused():
    with pytest.raises(ModelError):
        proto.element_kind(object())


def _lines(modules, module):
    (path, text), = outputs.render(modules[module], "proto").items()
    return path, text.splitlines()


@pytest.mark.parametrize("module, schema, imported", [
    ("vorntypes", "Vorntypes.proto", ["zpb.proto", "kivTypes.proto"]),
    ("pelkif", "Pelkif.proto", ["zpb.proto", "kivTypes.proto", "Vorntypes.proto"]),
    ("vornif", "Vornif.proto", ["zpb.proto", "kivTypes.proto", "Vorntypes.proto",
                                "Pelkif.proto"]),
])
def test_schema_frame_of_each_module(modules, module, schema, imported):
    path, lines = _lines(modules, module)
    assert path == schema
    assert lines[0].startswith(f"// Generated by kivgen from {module}/{module}.xml")
    assert f"package generated.zpb.{module};" in lines
    assert [l.split('"')[1] for l in lines if l.startswith("import ")] == imported
    assert not any(l.startswith("syntax") or l.startswith("option") for l in lines)


def test_vornif_definitions_follow_the_description_order(modules):
    _, lines = _lines(modules, "vornif")
    definitions = [l.split()[1] for l in lines if l.startswith(("message ", "enum "))]
    assert len(definitions) == 79
    assert definitions[:8] == ["VornException", "StartGuidingArgs", "BlockArgs", "ApplyParamsArgs",
                               "DisturbanceInjectionInterface", "InjectDisturbanceArgs",
                               "TelemExtractionInterface", "RecordTelemArgs"]
    messages = [l.split()[1] for l in lines if l.startswith("message ")]
    assert messages[6] == "VornCmds_SetCOpt_In"
    assert messages[36:38] == ["VornCmds_Call", "VornCmds_Request"]
    assert messages[67:71] == ["VornCmds_StopTelemetryRecording_Out", "VornCmds_Return",
                               "VornCmds_Reply", "TelFunction"]
    assert messages[76] == "VornNetworkPerformanceTel"
