"""Spellings of the DDS binding's types: small pure functions over the model.

Every structure S of module m is a DDS sample type ``generated::dds_::m::S``, a plain value
type with one public field per member (a structure with a base repeats the base's members
first and names no base). The module's exception and the argument of each command of its
interfaces have a DDS type too, a structure with the single octet ``dummy``: the DDS binding
carries no commands, but the types exist so that every type of the module has a DDS form.

The templates under ``templates/dds/`` ask these functions for names, C++ types and the
type-object facts of each member type. How each kind of member lies on the wire, the payload
framing and the checks of both ways of writing a sample live in the C++ templates under
``kiv/dds/detail/binding/``: the generated code lists the members, in order.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import List, Optional, Union

from .cppnames import BASIC as BASIC_CPP
from .model import Enum, ExceptionType, Kind, Member, NamedElement, Package, Struct


#: Encoded size of each basic type word; alignment is the size, capped at 4 under XCDR2
#: (``cdr_body::alignment`` in CdrBody.hpp).
BASIC_SIZE = {"boolean": 1, "uint8_t": 1, "int32_t": 4, "uint32_t": 4, "float": 4, "double": 8}

#: The name of each basic type word in the type-object registry.
BASIC_REGISTRY = {
    "boolean": "_bool",
    "uint8_t": "_byte",
    "int32_t": "_int32_t",
    "uint32_t": "_uint32_t",
    "float": "_float",
    "double": "_double",
}

#: Registry name of the unbounded string type, shared by every string member.
STRING_REGISTRY = "anonymous_string_unbounded"

#: The characters a string is assumed to hold at most when the maximum size is counted.
STRING_ASSUMED_LENGTH = 255

#: Size of a delimiter header and of the encapsulation header.
DHEADER = 4
ENCAPSULATION = 4


@dataclass(eq=False)
class DdsType:
    """A structure as the DDS binding carries it.

    ``source`` is the model element it stands for: the :class:`Struct` itself, the
    :class:`ExceptionType`, or the command (a :class:`model.Method`) of a placeholder.
    ``members`` are the members in encoding order (base members first).
    """

    name: str
    package: Package = field(repr=False)
    members: List[Member] = field(default_factory=list)
    source: Optional[NamedElement] = field(default=None, repr=False)

    @property
    def is_placeholder(self) -> bool:
        return not isinstance(self.source, Struct)


def _dummy() -> Member:
    return Member(name="dummy", type_word="uint8_t", kind=Kind.BASIC, basic="uint8_t")


def structures(package: Package) -> List[DdsType]:
    """The DDS types of the module's structures, in description order."""
    return [DdsType(s.name, package, list(s.members), s) for s in package.structs]


def placeholders(package: Package) -> List[DdsType]:
    """The one-octet types of the module's exceptions and of the argument of every command
    (``VornException``, ``VornCmds_SetCOpt_In``, ...), exceptions first."""
    out = [DdsType(e.name, package, [_dummy()], e) for e in package.exceptions]
    for interface in package.interfaces:
        for method in interface.methods:
            out.append(DdsType(f"{interface.name}_{method.name}_In", package, [_dummy()], method))
    return out


def dds_types(package: Package) -> List[DdsType]:
    """Every type of the module that has a DDS form: structures, then the placeholders."""
    return structures(package) + placeholders(package)


def namespace(element: Union[Package, NamedElement, DdsType]) -> str:
    """The namespace of a module's DDS types, given the module's package or one of its types."""
    package = element if isinstance(element, Package) else element.package
    return f"generated::dds_::{package.name}"


def registry_name(element: Union[NamedElement, DdsType]) -> str:
    """The type's name in Fast DDS: the sample class's qualified name without leading colons.
    It is also the type support's registered name."""
    return f"{namespace(element)}::{element.name}"


def sample_class(element: Union[NamedElement, DdsType]) -> str:
    return "::" + registry_name(element)


def pubsub_class(t: DdsType) -> str:
    return t.name + "PubSubType"


def register_function(element: Union[NamedElement, DdsType]) -> str:
    """The unqualified name of the type-object registration function."""
    return f"register_{element.name}_type_identifier"


def qualified_register_function(element: Union[NamedElement, DdsType]) -> str:
    return f"::{namespace(element)}::{register_function(element)}"


def element_registry_name(member: Member) -> str:
    """The registry name of the element type of a fixed array of a basic type ("_float")."""
    if member.kind is not Kind.BASIC_ARRAY:
        raise ValueError(f"member {member.name!r} is not an array of a basic type")
    return BASIC_REGISTRY[member.basic]


def array_registry_name(member: Member) -> str:
    """The anonymous registry name of a fixed array of a basic type ("anonymous_array_float_2")."""
    if member.kind is not Kind.BASIC_ARRAY:
        raise ValueError(f"member {member.name!r} is not an array of a basic type")
    return f"anonymous_array_{member.basic}_{member.dimension}"


def _unsupported(member: Member) -> ValueError:
    return ValueError(f"member {member.name!r}: the DDS binding has no form for kind {member.kind}")


def cpp_type(member: Member) -> str:
    """The C++ type of a member's field in the sample."""
    kind = member.kind
    if kind is Kind.BASIC:
        return BASIC_CPP[member.basic]
    if kind is Kind.STRING:
        return "std::string"
    if kind in (Kind.ENUM, Kind.STRUCT):
        return sample_class(member.ref)
    if kind is Kind.BASIC_ARRAY:
        return f"std::array<{BASIC_CPP[member.basic]}, {member.dimension}>"
    raise _unsupported(member)


def member_type_registry_name(member: Member) -> str:
    """The registry name under which the type of a member is found."""
    kind = member.kind
    if kind is Kind.BASIC:
        return BASIC_REGISTRY[member.basic]
    if kind is Kind.STRING:
        return STRING_REGISTRY
    if kind in (Kind.ENUM, Kind.STRUCT):
        return registry_name(member.ref)
    if kind is Kind.BASIC_ARRAY:
        return array_registry_name(member)
    raise _unsupported(member)


# Sizes.

def _pad(offset: int, alignment: int) -> int:
    return (alignment - offset % alignment) % alignment


def _max_member(member: Member, offset: int) -> int:
    """The largest XCDR2 encoding of a member starting at ``offset`` (alignment caps at 4)."""
    kind = member.kind
    if kind is Kind.BASIC:
        size = BASIC_SIZE[member.basic]
        return _pad(offset, min(size, 4)) + size
    if kind is Kind.ENUM:
        return _pad(offset, 4) + 4
    if kind is Kind.STRING:
        return _pad(offset, 4) + 4 + STRING_ASSUMED_LENGTH + 1
    if kind is Kind.BASIC_ARRAY:
        size = BASIC_SIZE[member.basic]
        return _pad(offset, min(size, 4)) + size * member.dimension
    if kind is Kind.STRUCT:
        return _max_struct(member.ref.members, offset)
    raise _unsupported(member)


def _max_struct(members: List[Member], offset: int) -> int:
    start = offset
    offset += _pad(offset, 4) + DHEADER
    for m in members:
        offset += _max_member(m, offset)
    return offset - start


def max_serialized_size(t: DdsType) -> int:
    """The type support's maximum size: the encapsulation header and the largest XCDR2
    body, rounded up to a multiple of 4, with strings of at most 255 characters."""
    body = _max_struct(t.members, 0)
    return ENCAPSULATION + body + _pad(body, 4)


def _holds_string(members: List[Member]) -> bool:
    for m in members:
        if m.kind is Kind.STRING:
            return True
        if m.kind is Kind.STRUCT and _holds_string(m.ref.members):
            return True
    return False


def is_bounded(t: DdsType) -> bool:
    """Whether every sample fits in the maximum size: no string, directly or nested."""
    return not _holds_string(t.members)


def referenced_packages(types: List[DdsType], enums: List[Enum]) -> List[str]:
    """Other modules whose DDS headers the module's types need, in first-use order."""
    own = {t.package.name for t in types} | {e.package.name for e in enums}
    out: List[str] = []
    for t in types:
        for m in t.members:
            if m.ref is not None and m.ref.package.name not in own and m.ref.package.name not in out:
                out.append(m.ref.package.name)
    return out


def header_stem(package: Package) -> str:
    """The stem of the module's DDS files ("Vornif_Dds")."""
    return package.name[:1].upper() + package.name[1:] + "_Dds"


def log_source(package: Package) -> str:
    """The source file that type-object log entries name."""
    return f"{package.name}/src/{header_stem(package)}TypeObjectSupport"


FILTERS = {
    "dds_types": dds_types,
    "dds_structures": structures,
    "dds_placeholders": placeholders,
    "dds_namespace": namespace,
    "dds_registry_name": registry_name,
    "dds_sample_class": sample_class,
    "dds_pubsub_class": pubsub_class,
    "dds_register_function": register_function,
    "dds_qualified_register_function": qualified_register_function,
    "dds_element_registry_name": element_registry_name,
    "dds_array_registry_name": array_registry_name,
    "dds_cpp_type": cpp_type,
    "dds_member_type_registry_name": member_type_registry_name,
    "dds_max_serialized_size": max_serialized_size,
    "dds_is_bounded": is_bounded,
    "dds_referenced_packages": referenced_packages,
    "dds_header_stem": header_stem,
    "dds_log_source": log_source,
}
