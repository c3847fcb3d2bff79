"""Spellings of the zpb binding's data entities: small pure functions over the model.

A structure S of module m is carried by the entity class ``m::zpb::SImpl`` over the protobuf
message ``generated::zpb::m::S``. The templates under ``templates/zpb/`` loop over the model
and ask these functions for names, types and accessor bodies; all behaviour shared by the
entities lives in the C++ templates under ``kiv/zpb/``.
"""

from __future__ import annotations

from typing import Callable, Iterable, List, Mapping

from . import cppnames
from .cppnames import BASIC as BASIC_CPP
from .model import Enum, Interface, Kind, Member, Module, NamedElement, Package, Struct, Typed

#: C++ keywords that protoc suffixes with an underscore when a field is named like one.
_CPP_KEYWORDS = frozenset("""
    alignas alignof and and_eq asm auto bitand bitor bool break case catch char char16_t
    char32_t class compl const constexpr const_cast continue decltype default delete do double
    dynamic_cast else enum explicit export extern false float for friend goto if inline int
    long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected
    public register reinterpret_cast return short signed sizeof static static_assert
    static_cast struct switch template this thread_local throw true try typedef typeid
    typename union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())

#: Entry-point kinds of the zpb binding, in the order the runtime knows them.
ENTRY_KINDS = ("Publisher", "Subscriber", "MrvSubscriber", "DataEntity", "Client", "Server_registerService")


def cpp_name(element: NamedElement) -> str:
    """The abstract C++ type of an enumeration or structure ("vornif::BlockArgs")."""
    return cppnames.qualified(element)


def schema_name(package: Package) -> str:
    """The module's schema file stem: the module name with its first letter upper case."""
    return package.name[:1].upper() + package.name[1:]


def proto_header(package: Package) -> str:
    """The header of the module's generated protobuf classes ("Vornif.pb.h")."""
    return schema_name(package) + ".pb.h"


def message_class(struct: Struct) -> str:
    return f"::generated::zpb::{struct.package.name}::{struct.name}"


def protobuf_enum(enum: Enum) -> str:
    return f"::generated::zpb::{enum.package.name}::{enum.name}"


def impl_name(struct: Struct) -> str:
    return struct.name + "Impl"


def impl_class(struct: Struct) -> str:
    return f"::{struct.package.name}::zpb::{impl_name(struct)}"


def impl_header(struct: Struct) -> str:
    """Include path of the entity class's header, below the binding's include directory."""
    return f"{struct.package.name}/zpb/{impl_name(struct)}.hpp"


def umbrella_header(package: Package) -> str:
    """The header that declares every entity class of the module ("VornifZpbImpl.hpp")."""
    return schema_name(package) + "ZpbImpl.hpp"


def field_name(member: Member) -> str:
    """The protobuf accessor stem of a member's field: protoc lowers the field name's case."""
    name = member.name.lower()
    return name + "_" if name in _CPP_KEYWORDS else name


def _unknown(member: Member) -> ValueError:
    return ValueError(f"member {member.name!r}: no zpb entity form for kind {member.kind}")


def child_name(member: Member) -> str:
    """The data member that holds the child entity of a nested member."""
    return member.name


def nested_members(struct: Struct) -> List[Member]:
    return struct.members_of(Kind.STRUCT)


def array_members(struct: Struct) -> List[Member]:
    return struct.members_of(Kind.BASIC_ARRAY)


def views_name(member: Member) -> str:
    """The data member that keeps the views of an array member readable."""
    return member.name + "_views"


def views_type(member: Member) -> str:
    return f"::dov::kiv::zpb::detail::binding::ArrayViews<{BASIC_CPP[member.basic]}>"


def _by_kind(member: Member, forms: Mapping[Kind, Callable[[], str]]) -> str:
    """The text that ``forms`` makes for the member's kind (see :func:`cppnames.by_kind`)."""
    return cppnames.by_kind(member, forms, _unknown)


def getter_body(member: Member) -> str:
    """The statement that implements the member's getter over ``message``."""
    f = field_name(member)
    return _by_kind(member, {
        Kind.BASIC: lambda: f"return message->{f}();",
        Kind.STRING: lambda: f"return message->{f}();",
        Kind.ENUM: lambda: f"return static_cast<{cpp_name(member.ref)}>(message->{f}());",
        Kind.BASIC_ARRAY: lambda: f"return {views_name(member)}.view(message->{f}());",
        Kind.STRUCT: lambda: f"return {child_name(member)}.child(message, message->{f}());",
        Kind.STRUCT_ARRAY: lambda: (f"return binding::createVector<{cpp_name(member.ref)}, "
                                    f"{impl_class(member.ref)}>(message->{f}());"),
    })


def setter_body(member: Member, struct: Struct) -> str:
    """The statement that implements the member's setter from ``value``."""
    f = field_name(member)
    owner = f"{struct.package.name}::{struct.name}"

    def enum_setter() -> str:
        enum = protobuf_enum(member.ref)
        return (f"message->set_{f}(binding::toProtobufEnum<{enum}>("
                f"value, &{enum}_IsValid, \"{member.ref.package.name}::{member.ref.name}\"));")

    return _by_kind(member, {
        Kind.BASIC: lambda: f"message->set_{f}(value);",
        Kind.STRING: lambda: f"message->set_{f}(value);",
        Kind.ENUM: enum_setter,
        Kind.BASIC_ARRAY: lambda: f"{views_name(member)}.assign(*message->mutable_{f}(), value);",
        # Marking the member present again undoes what a failed parse may have cleared.
        Kind.STRUCT: lambda: (f"{child_name(member)}.assign(message, *message->mutable_{f}(), value, "
                              f"\"{owner}\", \"{member.name}\");"),
        Kind.STRUCT_ARRAY: lambda: (f"binding::assignVector<{impl_class(member.ref)}>("
                                    f"*message->mutable_{f}(), value, \"{owner}\", \"{member.name}\");"),
    })


def child_type(member: Member) -> str:
    """The data member type of a nested member: its child, made on first use."""
    return f"::dov::kiv::zpb::detail::binding::NestedMember<::{cpp_name(member.ref)}, {impl_class(member.ref)}>"


def mark_present(member: Member) -> str:
    """The statements of an entity's markNestedPresent that make the nested member's
    sub-message present in ``target`` when it is not, and so on down the nested members of the
    member's own structure. A present sub-message is only read."""
    f = field_name(member)
    lines = [f"if (!target.has_{f}()) {{", f"    target.mutable_{f}();", "}"]
    if nested_members(member.ref):
        lines.append(f"{impl_class(member.ref)}::markNestedPresent("
                     f"const_cast<{message_class(member.ref)}&>(target.{f}()));")
    return "\n".join(lines)


def child_includes(struct: Struct) -> List[str]:
    """Headers of the entity classes of nested members and array elements, each once, in
    member order."""
    out: List[str] = []
    for m in struct.members_of(Kind.STRUCT, Kind.STRUCT_ARRAY):
        header = impl_header(m.ref)
        if header not in out:
            out.append(header)
    return out


def is_nested_anywhere(struct: Struct, module: Module) -> bool:
    return any(m.ref is struct for p in module.packages for s in p.structs for m in nested_members(s))


def has_view_constructors(struct: Struct, module: Module) -> bool:
    """Whether the entity can view a message owned elsewhere. A structure with nested
    members builds its children over its own message, so it has the view forms only when
    it is itself nested somewhere."""
    return not nested_members(struct) or is_nested_anywhere(struct, module)


#: Basic types whose protobuf field holds values that the C++ type does not.
_WIDER_ON_THE_WIRE = frozenset({"uint8_t"})


def narrowed_from_wire(typed) -> bool:
    """Whether a basic value read from its field must be checked to fit its C++ type
    before it is used, instead of being cut to it."""
    return typed.kind is Kind.BASIC and typed.basic in _WIDER_ON_THE_WIRE


def entry_point(element: NamedElement, kind: str) -> str:
    """The exported C name under which the runtime finds a factory of the binding."""
    if kind not in ENTRY_KINDS:
        raise ValueError(f"unknown zpb entry-point kind {kind!r}")
    return f"generated_zpb_{kind}_{element.trait_name}"


# Test support: fill and compare every member of any entity, whatever its class.

def sample_expression(member: Member, index: int) -> str:
    """A value for the member that depends on the test's seed and the member's position."""
    if member.kind is Kind.STRUCT:
        raise ValueError(f"member {member.name!r} is filled through its child")
    return _by_kind(member, {
        Kind.BASIC: lambda: f"sample<{BASIC_CPP[member.basic]}>(seed, {index})",
        Kind.STRING: lambda: f"sample<std::string>(seed, {index})",
        Kind.ENUM: lambda: f"sampleEnum<{cpp_name(member.ref)}>(seed, {index}, {len(member.ref.enumerators)})",
        Kind.BASIC_ARRAY: lambda: f"sampleArray<{BASIC_CPP[member.basic]}>(seed, {index}, {member.dimension})",
        Kind.STRUCT_ARRAY: lambda: (f"sampleEntities<EntityCase<{cpp_name(member.ref)}>>("
                                    f"seed, {index}, {member.dimension})"),
    })


# Test support of the command services: fill and describe every argument of a command.

def argument_structs(interfaces: Iterable[Interface]) -> List[Struct]:
    """The structures the interfaces' arguments carry, with those nested in them, each once
    and after every structure it holds, so that the functions of a child come first."""
    out: List[Struct] = []

    def visit(struct: Struct) -> None:
        if struct in out:
            return
        for member in struct.members:
            if member.kind is Kind.STRUCT_ARRAY:
                raise ValueError(f"{struct.name}.{member.name}: arrays of structures are not "
                                 "filled as command arguments")
            if member.kind is Kind.STRUCT:
                visit(member.ref)
        out.append(struct)

    for method in (m for interface in interfaces for m in interface.methods):
        if method.argument is not None and method.argument.kind is Kind.STRUCT:
            visit(method.argument.ref)
    return out


def case_function(struct: Struct, verb: str) -> str:
    """The name of a command case's fill or describe function of a structure
    ("describe_vorntypes_CentOpt")."""
    return f"{verb}_{struct.trait_name}"


def describe_expression(typed: Typed, value: str) -> str:
    """The text a test servant gives for ``value``, a member or argument of the given type."""
    if typed.kind is Kind.STRUCT:
        return f"{case_function(typed.ref, 'describe')}(*{value})"
    if typed.kind is Kind.STRUCT_ARRAY:
        raise ValueError(f"{typed.name}: arrays of structures are not described")
    return f"describeValue({value})"


def argument_expression(typed: Typed, index: int) -> str:
    """A value for a command's argument that depends on the test's seed and the command's
    position; a structure is the binding's entity class with every member filled."""
    if typed.kind is Kind.STRUCT:
        return (f"filledEntity<{impl_class(typed.ref)}>(&{case_function(typed.ref, 'fill')}, "
                f"seed + {index})")
    return sample_expression(typed, index)


FILTERS = {
    "zpb_cpp_name": cpp_name,
    "zpb_proto_header": proto_header,
    "zpb_message_class": message_class,
    "zpb_protobuf_enum": protobuf_enum,
    "zpb_impl_name": impl_name,
    "zpb_impl_class": impl_class,
    "zpb_impl_header": impl_header,
    "zpb_umbrella_header": umbrella_header,
    "zpb_field_name": field_name,
    "zpb_child_name": child_name,
    "zpb_nested_members": nested_members,
    "zpb_array_members": array_members,
    "zpb_views_name": views_name,
    "zpb_views_type": views_type,
    "zpb_getter_body": getter_body,
    "zpb_setter_body": setter_body,
    "zpb_child_type": child_type,
    "zpb_mark_present": mark_present,
    "zpb_child_includes": child_includes,
    "zpb_has_view_constructors": has_view_constructors,
    "zpb_entry_point": entry_point,
    "zpb_narrowed_from_wire": narrowed_from_wire,
    "zpb_sample_expression": sample_expression,
    "zpb_argument_structs": argument_structs,
    "zpb_case_function": case_function,
    "zpb_describe_expression": describe_expression,
    "zpb_argument_expression": argument_expression,
}
