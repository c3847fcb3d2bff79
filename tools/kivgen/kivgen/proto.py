"""Protobuf spelling of the interface model: the zpb binding's schema files.

Every module becomes one proto2 file, ``<Module>.proto`` (first letter in upper case), in
the package ``generated.zpb.<module>``. It imports the runtime's two schemas and then the
schema of every module its description includes, by bare file name, so that all schema
files share one import directory. Definitions follow the module's package in description
order; a command interface expands, at its place, into the argument messages, the call
and request envelopes, the result messages and the return and reply envelopes.

The functions below are pure: they take model objects and return names and declaration
lines. The template ``proto/schema.proto.j2`` only loops over the model and calls them.
"""

from __future__ import annotations

from typing import List, Union

from .model import (
    Argument,
    Enum,
    ExceptionType,
    Interface,
    Kind,
    Member,
    Method,
    ModelError,
    Module,
    Struct,
)

#: The runtime's schemas, imported by every module schema before the included modules'.
RUNTIME_IMPORTS = ("zpb.proto", "kivTypes.proto")
#: Header messages of the runtime's request/reply schema.
REQUEST_HEADER = ".dov.kiv.zpb.rr.RequestHeader"
REPLY_HEADER = ".dov.kiv.zpb.rr.ReplyHeader"

#: Field type of each basic type word; fixed-width encodings keep sizes independent of values.
SCALAR_TYPES = {
    "boolean": "bool",
    "uint8_t": "uint32",
    "int32_t": "sfixed32",
    "uint32_t": "fixed32",
    "float": "float",
    "double": "double",
    "string": "string",
}


def schema_file(module_name: str) -> str:
    """The schema file of a module: "vornif" -> "Vornif.proto"."""
    if not module_name:
        raise ModelError("empty module name")
    return module_name[0].upper() + module_name[1:] + ".proto"


def proto_package(module_name: str) -> str:
    return "generated.zpb." + module_name


def imports(module: Module) -> List[str]:
    """The runtime's schemas, then one schema per included module in include order."""
    return list(RUNTIME_IMPORTS) + [schema_file(p.name) for p in module.included]


def full_name(element: Union[Enum, Struct, ExceptionType]) -> str:
    """The fully qualified reference to a definition: ".generated.zpb.vorntypes.Camera"."""
    return "." + proto_package(element.package.name) + "." + element.name


def field_type(typed: Union[Member, Argument]) -> str:
    """The field type of a member or argument (the element type for an array)."""
    if typed.kind in (Kind.BASIC, Kind.BASIC_ARRAY):
        return SCALAR_TYPES[typed.basic]
    if typed.kind is Kind.STRING:
        return SCALAR_TYPES["string"]
    if typed.kind in (Kind.ENUM, Kind.STRUCT, Kind.STRUCT_ARRAY):
        return full_name(typed.ref)
    raise ModelError(f"no protobuf type for {typed.name!r} of kind {typed.kind}")


def proto_field(typed: Union[Member, Argument], number: int) -> str:
    """The declaration of the field that carries a member or an argument.

    Singular values of every kind are required; arrays are repeated, and packed when
    their elements are of a basic type. The array's size is not part of the schema.
    """
    if typed.kind is Kind.BASIC_ARRAY:
        return f"repeated {field_type(typed)} {typed.name} = {number} [packed = true];"
    if typed.kind is Kind.STRUCT_ARRAY:
        return f"repeated {field_type(typed)} {typed.name} = {number};"
    return f"required {field_type(typed)} {typed.name} = {number};"


def member_fields(members: List[Member]) -> List[str]:
    """One field per member, numbered from 1 in member order (base members first)."""
    return [proto_field(m, n) for n, m in enumerate(members, start=1)]


def element_kind(element) -> str:
    """What a package element becomes: "enum", "message" (structures and exceptions) or
    "interface"."""
    if isinstance(element, Enum):
        return "enum"
    if isinstance(element, (Struct, ExceptionType)):
        return "message"
    if isinstance(element, Interface):
        return "interface"
    raise ModelError(f"no protobuf form for {element!r}")


def in_message(method: Method) -> str:
    return f"{method.interface.name}_{method.name}_In"


def out_message(method: Method) -> str:
    return f"{method.interface.name}_{method.name}_Out"


def call_message(interface: Interface) -> str:
    return interface.name + "_Call"


def request_message(interface: Interface) -> str:
    return interface.name + "_Request"


def return_message(interface: Interface) -> str:
    return interface.name + "_Return"


def reply_message(interface: Interface) -> str:
    return interface.name + "_Reply"


def local_name(interface: Interface, message: str) -> str:
    """A message of the interface's own schema, referred to fully qualified."""
    return "." + proto_package(interface.package.name) + "." + message


def in_fields(method: Method) -> List[str]:
    """The argument message's fields: the argument, if any, as required field 1."""
    return [] if method.argument is None else [proto_field(method.argument, 1)]


def out_fields(method: Method) -> List[str]:
    """The result message's fields: the optional return value and the optional exception,
    named "ex" followed by the exception's name."""
    if method.return_type not in SCALAR_TYPES:
        raise ModelError(f"no protobuf type for the result of {method.name!r}")
    fields = [f"optional {SCALAR_TYPES[method.return_type]} retval = 1;"]
    if method.throws is not None:
        fields.append(f"optional {full_name(method.throws)} ex{method.throws.name} = 2;")
    return fields


def oneof_members(interface: Interface, message_of) -> List[str]:
    """The oneof members of the call or return envelope: member k is method k, named like
    the method, of the method's argument or result message."""
    return [f"{local_name(interface, message_of(m))} {m.name} = {m.number};"
            for m in interface.methods]


FILTERS = {
    "proto_field": proto_field,
    "member_fields": member_fields,
    "full_name": full_name,
}

GLOBALS = {
    "schema_file": schema_file,
    "proto_package": proto_package,
    "imports": imports,
    "element_kind": element_kind,
    "in_message": in_message,
    "out_message": out_message,
    "call_message": call_message,
    "request_message": request_message,
    "return_message": return_message,
    "reply_message": reply_message,
    "local_name": local_name,
    "in_fields": in_fields,
    "out_fields": out_fields,
    "oneof_members": oneof_members,
    "REQUEST_HEADER": REQUEST_HEADER,
    "REPLY_HEADER": REPLY_HEADER,
}
