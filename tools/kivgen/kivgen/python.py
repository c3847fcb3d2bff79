"""Python spellings of the model: the names and accessors of the pybind11 modules.

Small pure functions over model objects, used by the Python binding templates as Jinja
filters. A module ``m`` becomes the extension module ``ModM`` with the submodule ``M``;
its structures and interfaces are registered by bind units numbered in description order.
"""

from __future__ import annotations

from typing import List, Tuple

from . import cppnames
from .model import Enum, ExceptionType, Interface, Kind, Member, Module, Package, Struct


def capitalized(name: str) -> str:
    """The name with its first character in upper case: "vornif" -> "Vornif"."""
    return name[:1].upper() + name[1:]


def module_name(package: Package) -> str:
    """The extension module of a package: "ModVornif"."""
    return "Mod" + capitalized(package.name)


def imports(module: Module) -> List[str]:
    """The Python modules a module imports first, in order: the middleware's, then one per
    included description."""
    return ["pykivcpp"] + [module_name(p) for p in module.included]


def units(package: Package) -> list:
    """The elements that have a bind unit of their own (structures and interfaces), in
    description order."""
    return [e for e in package.elements if isinstance(e, (Struct, Interface))]


def unit_function(element) -> str:
    """The bind unit of a structure or interface: "bind_Vornif_0006"."""
    number = units(element.package).index(element) + 1
    return f"bind_{capitalized(element.package.name)}_{number:04d}"


def exception_arguments(exception: ExceptionType) -> str:
    """Constructor arguments of an interface exception built from the description and code
    that its Python class carries; other members take their defaults."""
    return ", ".join(m.name if m.name in ("desc", "code") else "{}" for m in exception.members)


def accessors(member: Member, struct: Struct) -> List[Tuple[str, str, str, str]]:
    """(pybind11 def, Python name, C++ callable, docstring) of the accessors of a member of
    ``struct`` (whose abstract class declares every member, its base's included), in the
    order they are registered.

    Scalars and strings bind the entity's own operations, with the object taken by
    reference. A nested structure's getter keeps the parent alive and its setter refuses
    None; an enumeration's setter refuses values that are none of its enumerators; a fixed
    array of a basic type is an array object of the middleware's module whose view keeps the
    entity alive, with a swap and a static shape query, and its setter and swap take only the
    member's length or the member's own view. Arrays of structures have no accessors here.
    """
    owner = cppnames.qualified(struct)
    own_get, own_set = f"&{owner}::{member.getter}", f"&{owner}::{member.setter}"
    # The entity's own operations are bound with the object as a reference (None refused).
    get = f"dov::kiv::bindings::method<{owner}, {own_get}>"
    set_ = f"dov::kiv::bindings::method<{owner}, {own_set}>"
    extra = []
    if member.kind is Kind.STRUCT:
        nested = cppnames.qualified(member.ref)
        get = f"&dov::kiv::python::getNested<{owner}, {nested}, {own_get}>"
        set_ = f"&dov::kiv::python::setNested<{owner}, {nested}, {own_set}>"
    elif member.kind is Kind.ENUM:
        set_ = f"&dov::kiv::python::setEnumeration<{owner}, {cppnames.qualified(member.ref)}, {own_set}>"
    elif member.kind is Kind.BASIC_ARRAY:
        element = cppnames.BASIC[member.basic]
        length = f"{member.dimension}"
        get = f"&dov::kiv::python::getArray<{owner}, {element}, {own_get}>"
        set_ = f"&dov::kiv::python::setArray<{owner}, {element}, {length}, {own_get}, {own_set}>"
        swap = f"&dov::kiv::python::swapArray<{owner}, {element}, {length}, {own_get}, &{owner}::{member.swap}>"
        extra = [("def", member.swap, swap, f"Swap {member.name}"),
                 ("def_static", f"{member.getter}Shape", f"&dov::kiv::python::arrayShape<{length}>",
                  "Return dimensions of the array")]
    elif member.kind is Kind.STRUCT_ARRAY:
        return []
    return [("def", member.getter, get, f"Return {member.name}"),
            ("def", member.setter, set_, f"Set {member.name}")] + extra

def enum_values(enum: Enum) -> List[Tuple[str, str]]:
    """(Python name, C++ enumerator) of an enumeration's members."""
    return [(name, f"{enum.package.name}::{name}") for name, _ in enum.values]


def submodule_doc(interface: Interface, role: str) -> str:
    """Docstrings of the four service submodules, which name the service in lower case."""
    low = interface.name.lower()
    return {
        "sync": f"Submodule for {low}Sync",
        "async": f"Submodule for {low}Async",
        "sync_service": f"Sync service implementation for {low}Sync",
        "async_service": f"Async service implementation for {low}Sync",
    }[role]


def kind(element) -> str:
    """What an element of a package is: "enum", "struct", "exception" or "interface"."""
    for cls, name in ((Enum, "enum"), (Struct, "struct"), (ExceptionType, "exception"),
                      (Interface, "interface")):
        if isinstance(element, cls):
            return name
    raise ValueError(element)


def argument_name(method) -> str:
    """The name a command forwards its argument by ("" without argument)."""
    return method.argument.name if method.argument else ""


FILTERS = {
    "py_capitalized": capitalized,
    "py_module_name": module_name,
    "py_imports": imports,
    "py_units": units,
    "py_unit": unit_function,
    "py_exception_arguments": exception_arguments,
    "py_accessors": accessors,
    "py_enum_values": enum_values,
    "py_submodule_doc": submodule_doc,
    "py_argument_name": argument_name,
    "py_kind": kind,
}
