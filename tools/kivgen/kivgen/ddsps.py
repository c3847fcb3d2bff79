"""Spellings of the DDS binding's data entities and entry points: small pure functions over
the model.

Every structure S of module m has a data entity ``generated::ddsimpl::m::S`` over its DDS
sample ``generated::dds_::m::S`` (see :mod:`dds`). Scalars, enumerations and strings are read
and written in the sample itself; a fixed array is bound through a prebuilt view, a nested
structure through a child entity over the nested sample. The behaviour these bindings share
lives in the C++ templates under ``kiv/dds/detail``; the generated classes hold the per-type
facts: which member is which, its accessors and the key.
"""

from __future__ import annotations

from typing import List, Tuple

from .cppnames import BASIC as BASIC_CPP
from .cppnames import by_kind, passed, swapped
from .cppnames import qualified as cpp_qualified
from .dds import _max_member
from .dds import cpp_type as sample_field_type
from .dds import sample_class
from .model import Kind, Member, NamedElement, Package, Struct

BINDING = "::dov::kiv::dds::detail::binding"

#: The entity kinds of the entry points a DDS binding library exports for a structure.
ENTRY_KINDS = ("DataEntity", "Publisher", "Subscriber", "MrvSubscriber")

#: The name of the base's sample field, which no member binding may take.
_SAMPLE_FIELD = "m_sample"


def entity_namespace(element) -> str:
    """The namespace of a module's data entities, given its package or one of its types."""
    package = element if isinstance(element, Package) else element.package
    return f"generated::ddsimpl::{package.name}"


def entity_class(element: NamedElement) -> str:
    """``::generated::ddsimpl::vornif::BlockArgs``."""
    return f"::{entity_namespace(element)}::{element.name}"


def entity_header(element: NamedElement) -> str:
    """The include path of a data entity's header: ``ddsimpl/vornif/BlockArgs.hpp``."""
    return f"ddsimpl/{element.package.name}/{element.name}.hpp"


def entry_points_header(package: Package) -> str:
    return f"ddsimpl/{package.name}/DdsEntryPoints.hpp"


def entry_point(struct: Struct, kind: str) -> str:
    """``generated_dds_Publisher_vornif_BlockArgs``."""
    if kind not in ENTRY_KINDS:
        raise ValueError(f"no DDS entry point of kind {kind!r}")
    return f"generated_dds_{kind}_{struct.trait_name}"


def bound_members(struct: Struct) -> List[Member]:
    """Members with a binding of their own (fixed arrays and nested structures), in order."""
    return [m for m in struct.members if m.kind in (Kind.BASIC_ARRAY, Kind.STRUCT)]


def prebuilt_members(struct: Struct) -> List[Member]:
    """Members whose binding the entity builds with itself over its sample (fixed arrays); a
    nested structure's child is made on first use."""
    return [m for m in struct.members if m.kind is Kind.BASIC_ARRAY]


def child_headers(struct: Struct) -> List[str]:
    """Headers of the entity classes of the nested members, each once."""
    out: List[str] = []
    for m in struct.members_of(Kind.STRUCT):
        header = entity_header(m.ref)
        if header not in out:
            out.append(header)
    return out


def binding_name(member: Member) -> str:
    name = "m_" + member.name
    if name == _SAMPLE_FIELD:
        raise ValueError(f"member {member.name!r} would hide the entity's sample")
    return name


def binding_type(member: Member) -> str:
    """The C++ type of the binding of a fixed array or nested member."""
    if member.kind is Kind.BASIC_ARRAY:
        element = BASIC_CPP[member.basic]
        return (f"{BINDING}::NoCopyFixedSequenceGetter<{element}, {sample_field_type(member)}, "
                f"{member.dimension}>")
    if member.kind is Kind.STRUCT:
        return (f"{BINDING}::Structure<::{cpp_qualified(member.ref)}, {sample_class(member.ref)}, "
                f"{entity_class(member.ref)}>")
    raise ValueError(f"member {member.name!r} is read in the sample itself")


def binding_init(member: Member) -> str:
    """The initialiser of a prebuilt binding over the entity's sample ``m_sample`` (which may
    be empty)."""
    name = binding_name(member)
    if member.kind is Kind.BASIC_ARRAY:
        return f"{name}(decltype({name})::bind(m_sample, &DdsType::{member.name}))"
    raise ValueError(f"member {member.name!r} has no binding built with the entity")


def _no_form(member: Member) -> ValueError:
    return ValueError(f"member {member.name!r}: the DDS binding has no form for kind {member.kind}")


def _accessors(member: Member) -> Tuple[str, str]:
    """The getter's and the setter's statement (the setter's parameter is ``value``): scalars,
    strings and enumerations in the sample itself, arrays and nested structures through
    their binding."""
    field = f"m_sample->{member.name}"
    in_sample = (f"return {field};", f"{field} = value;")
    return by_kind(member, {
        Kind.BASIC: lambda: in_sample,
        Kind.STRING: lambda: in_sample,
        Kind.ENUM: lambda: (f"return static_cast<::{cpp_qualified(member.ref)}>({field});",
                            f"{field} = static_cast<{sample_field_type(member)}>(value);"),
        Kind.BASIC_ARRAY: lambda: (f"return {binding_name(member)}.view();",
                                   f"{binding_name(member)}.assign(value);"),
        Kind.STRUCT: lambda: (f"return {binding_name(member)}.child(m_sample, &DdsType::{member.name});",
                              f"{binding_name(member)}.assign(m_sample, &DdsType::{member.name}, value);"),
    }, _no_form)


def getter_body(member: Member) -> str:
    return _accessors(member)[0]


def setter_body(member: Member) -> str:
    """The setter's statement; the parameter is ``value``."""
    return _accessors(member)[1]


def value_type(member: Member) -> str:
    """What the getter returns, spelled from the global namespace: inside
    ``generated::ddsimpl::vornif`` a plain ``vornif::`` would name the entity classes."""
    return by_kind(member, {
        Kind.BASIC: lambda: BASIC_CPP[member.basic],
        Kind.STRING: lambda: "std::string",
        Kind.ENUM: lambda: f"::{cpp_qualified(member.ref)}",
        Kind.STRUCT: lambda: f"std::shared_ptr<::{cpp_qualified(member.ref)}>",
        Kind.BASIC_ARRAY: lambda: f"::dov::kiv::shared_vector<const {BASIC_CPP[member.basic]}>",
    }, _no_form)


def param_type(member: Member) -> str:
    """How the setter takes the value: scalars and enumerations by value, the rest by const
    reference."""
    return passed(member, value_type(member))


def swap_param_type(member: Member) -> str:
    return swapped(member, value_type(member))


def key_members(t) -> List[Member]:
    """The key members of a DDS type (a structure or a placeholder), in member order."""
    return [m for m in t.members if m.key]


def key_fits_handle(t) -> bool:
    """Whether every key of the type fits an instance handle's 16 octets as it is (else the
    handle is the key's MD5 digest): keys made of scalars and enumerations only, at most 16
    octets long in XCDR2."""
    members = key_members(t)
    if any(m.kind not in (Kind.BASIC, Kind.ENUM) for m in members):
        return False
    offset = 0
    for m in members:
        offset += _max_member(m, offset)
    return offset <= 16


def key_equal(member: Member) -> str:
    """Whether the key member is equal in this entity and ``other`` (read through its getter)."""
    if member.kind not in (Kind.BASIC, Kind.ENUM, Kind.STRING):
        raise ValueError(f"key member {member.name!r}: only scalars, enumerations and strings can be keys")
    return f"{member.getter}() == other.{member.getter}()"


FILTERS = {
    "ddsps_entity_namespace": entity_namespace,
    "ddsps_entity_class": entity_class,
    "ddsps_entity_header": entity_header,
    "ddsps_entry_points_header": entry_points_header,
    "ddsps_entry_point": entry_point,
    "ddsps_bound_members": bound_members,
    "ddsps_prebuilt_members": prebuilt_members,
    "ddsps_child_headers": child_headers,
    "ddsps_binding_name": binding_name,
    "ddsps_binding_type": binding_type,
    "ddsps_binding_init": binding_init,
    "ddsps_getter_body": getter_body,
    "ddsps_setter_body": setter_body,
    "ddsps_value_type": value_type,
    "ddsps_param_type": param_type,
    "ddsps_swap_param_type": swap_param_type,
    "ddsps_key_equal": key_equal,
    "ddsps_key_members": key_members,
    "ddsps_key_fits_handle": key_fits_handle,
}
