"""The typed model of an interface module.

One :class:`Module` is what the loader makes of a description file with its includes.
It holds every package of the expanded description, in text order (included packages
first, the module's own package last), and each package holds its elements in
description order. Every name is resolved once, by the loader:

* a member's or argument's named type is the :class:`Enum` or :class:`Struct` object
  itself, wherever it is declared;
* a member's :class:`Kind` says how it is carried (basic value, string, enumeration,
  nested structure, fixed array of a basic type, fixed array of structures);
* a structure with a base type lists the base's members first in :attr:`Struct.members`
  (flattened; :attr:`Struct.own_members` holds only those written in its element);
* accessor names (``getX``/``setX``/``swapX``), trait names (``vornif_BlockArgs``) and
  command numbers are computed here, so that no template derives a name.

Templates of every output kind read this model and nothing else; language-specific
spellings (C++ types, protobuf fields, ...) are small pure functions beside the
templates (for C++: :mod:`kivgen.cppnames`).
"""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Union


class ModelError(ValueError):
    """A description that cannot be turned into a model (unknown name, bad form, ...)."""


#: Type words of the description that denote a value of a basic type.
BASIC_TYPES = ("boolean", "uint8_t", "int32_t", "uint32_t", "float", "double")
#: Every type word the description dialect knows.
TYPE_WORDS = BASIC_TYPES + ("string", "nonBasic")


class Kind(enum.Enum):
    """How a member or an argument is carried, resolved once by the loader."""

    BASIC = "basic"  #: a single value of a basic type word (``Member.basic``)
    STRING = "string"  #: a text
    ENUM = "enum"  #: a value of the enumeration ``Member.ref``
    STRUCT = "struct"  #: a nested structure ``Member.ref``
    BASIC_ARRAY = "basic_array"  #: ``Member.dimension`` values of type word ``Member.basic``
    STRUCT_ARRAY = "struct_array"  #: ``Member.dimension`` structures ``Member.ref``

    @property
    def is_array(self) -> bool:
        return self in (Kind.BASIC_ARRAY, Kind.STRUCT_ARRAY)


def accessor_suffix(name: str) -> str:
    """The member name with its first character in ASCII upper case, the rest unchanged."""
    if not name:
        raise ModelError("empty member name")
    first = name[0]
    if "a" <= first <= "z":
        first = chr(ord(first) - 32)
    return first + name[1:]


@dataclass(eq=False)
class Typed:
    """What members and arguments share: a name and a resolved type.

    ``type_word`` is the description's word ("float", "nonBasic", ...). ``basic`` is the
    type word of a basic value or basic array element (None otherwise); ``ref`` the named
    :class:`Enum` or :class:`Struct` of a "nonBasic" one (None otherwise).
    """

    name: str
    type_word: str
    kind: Kind
    basic: Optional[str] = None
    ref: Optional[Union["Enum", "Struct"]] = field(default=None, repr=False)
    doc: List[str] = field(default_factory=list, repr=False)

    @property
    def accessor_suffix(self) -> str:
        return accessor_suffix(self.name)


@dataclass(eq=False)
class Member(Typed):
    """A member of a structure or an exception.

    ``dimension`` is the fixed element count of an array member (None for a scalar).
    ``owner`` is the structure or exception whose element declares the member; for a
    flattened base member of a structure it is the base structure. ``doc`` holds the
    comments that describe the member.
    """

    dimension: Optional[int] = None
    key: bool = False
    owner: Optional[Union["Struct", "ExceptionType"]] = field(default=None, repr=False)

    @property
    def getter(self) -> str:
        return "get" + self.accessor_suffix

    @property
    def setter(self) -> Optional[str]:
        """Name of the setter; exception members have none."""
        if isinstance(self.owner, ExceptionType):
            return None
        return "set" + self.accessor_suffix

    @property
    def swap(self) -> Optional[str]:
        """Name of the swap operation; only fixed arrays of a basic type have one."""
        return "swap" + self.accessor_suffix if self.kind is Kind.BASIC_ARRAY else None


@dataclass(eq=False)
class Argument(Typed):
    """The argument of a command (never an array)."""


@dataclass(eq=False)
class NamedElement:
    """An element of a package: its name, its package and the comments before it."""

    name: str
    package: "Package" = field(repr=False)
    doc: List[str] = field(default_factory=list, repr=False)

    @property
    def module_name(self) -> str:
        return self.package.name

    @property
    def qualified(self) -> tuple:
        """(package name, element name): the name as other packages refer to it."""
        return (self.package.name, self.name)

    @property
    def trait_name(self) -> str:
        """The runtime's name of the type: module, underscore, name ("vornif_BlockArgs")."""
        return f"{self.package.name}_{self.name}"


@dataclass(eq=False)
class Enum(NamedElement):
    """An enumeration; an enumerator's value is its 0-based position in ``enumerators``."""

    enumerators: List[str] = field(default_factory=list)

    @property
    def values(self) -> List[tuple]:
        """[(enumerator, value), ...] in description order."""
        return [(e, i) for i, e in enumerate(self.enumerators)]


@dataclass(eq=False)
class Struct(NamedElement):
    """A structure.

    ``members`` is the flattened list (base members first); ``own_members`` those written
    in the structure's own element. ``type_hash`` is the 32-bit identity of the topic type
    from the module's data file, or None.
    """

    base: Optional["Struct"] = field(default=None, repr=False)
    trace: bool = False
    own_members: List[Member] = field(default_factory=list)
    members: List[Member] = field(default_factory=list)
    type_hash: Optional[int] = None

    @property
    def trait_flag(self) -> bool:
        """The traits' bool argument, true for every structure."""
        return True

    @property
    def has_key(self) -> bool:
        return any(m.key for m in self.members)

    @property
    def key_members(self) -> List[Member]:
        return [m for m in self.members if m.key]

    def members_of(self, *kinds: Kind) -> List[Member]:
        return [m for m in self.members if m.kind in kinds]


@dataclass(eq=False)
class ExceptionType(NamedElement):
    """An interface exception with its members (``desc``, and ``code`` where present)."""

    members: List[Member] = field(default_factory=list)


@dataclass(eq=False)
class Method(NamedElement):
    """A command. ``number`` is its 1-based position in the interface (the dispatch key).

    ``argument`` is None for a command without argument. ``throws`` is the resolved
    exception; ``return_type`` the type word of the result ("string").
    """

    number: int = 0
    return_type: str = "string"
    throws: Optional[ExceptionType] = field(default=None, repr=False)
    argument: Optional[Argument] = None
    interface: Optional["Interface"] = field(default=None, repr=False)


class FormRole(enum.Enum):
    """The four classes of a command interface I."""

    SERVANT = "servant"  #: I: synchronous servant
    SYNC_CLIENT = "sync_client"  #: ISync: synchronous client
    ASYNC_CLIENT = "async_client"  #: IAsync: asynchronous client
    ASYNC_SERVANT = "async_servant"  #: AsyncI: asynchronous servant


@dataclass(eq=False)
class InterfaceForm:
    """One of the four classes of an interface, with its trait name and flag."""

    role: FormRole
    name: str
    interface: "Interface" = field(repr=False)

    @property
    def trait_name(self) -> str:
        return f"{self.interface.package.name}_{self.name}"

    @property
    def trait_flag(self) -> bool:
        """The traits' bool argument: false only for the asynchronous servant form."""
        return self.role is not FormRole.ASYNC_SERVANT

    @property
    def is_async(self) -> bool:
        return self.role in (FormRole.ASYNC_CLIENT, FormRole.ASYNC_SERVANT)

    @property
    def is_client(self) -> bool:
        return self.role in (FormRole.SYNC_CLIENT, FormRole.ASYNC_CLIENT)


@dataclass(eq=False)
class Interface(NamedElement):
    """A command interface with its methods in description order.

    ``type_hash`` is the interface's 32-bit identity from the data file, or None.
    """

    methods: List[Method] = field(default_factory=list)
    type_hash: Optional[int] = None

    def form(self, role: FormRole) -> InterfaceForm:
        names = {
            FormRole.SERVANT: self.name,
            FormRole.SYNC_CLIENT: self.name + "Sync",
            FormRole.ASYNC_CLIENT: self.name + "Async",
            FormRole.ASYNC_SERVANT: "Async" + self.name,
        }
        return InterfaceForm(role, names[role], self)

    @property
    def forms(self) -> List[InterfaceForm]:
        """The four forms in the order their traits are listed: I, ISync, IAsync, AsyncI."""
        return [self.form(r) for r in (FormRole.SERVANT, FormRole.SYNC_CLIENT,
                                       FormRole.ASYNC_CLIENT, FormRole.ASYNC_SERVANT)]

    @property
    def exceptions(self) -> List[ExceptionType]:
        seen: List[ExceptionType] = []
        for m in self.methods:
            if m.throws is not None and m.throws not in seen:
                seen.append(m.throws)
        return seen


Element = Union[Enum, Struct, ExceptionType, Interface]


@dataclass(eq=False)
class Package:
    """A module's package: its elements in description order and a name lookup.

    ``source`` is the description file that declares it; ``data`` the per-module facts
    that the XML does not carry (the data file beside it, e.g. ``typeHashes``).
    """

    name: str
    source: str = ""
    elements: List[Element] = field(default_factory=list)
    symbols: Dict[str, Element] = field(default_factory=dict, repr=False)
    data: dict = field(default_factory=dict, repr=False)

    def _of(self, cls) -> list:
        return [e for e in self.elements if isinstance(e, cls)]

    @property
    def enums(self) -> List[Enum]:
        return self._of(Enum)

    @property
    def structs(self) -> List[Struct]:
        return self._of(Struct)

    @property
    def exceptions(self) -> List[ExceptionType]:
        return self._of(ExceptionType)

    @property
    def interfaces(self) -> List[Interface]:
        return self._of(Interface)

    @property
    def traited(self) -> list:
        """What the interface library names by traits, in export order: every structure,
        and the four forms of every interface, in description order."""
        out: list = []
        for e in self.elements:
            if isinstance(e, Struct):
                out.append(e)
            elif isinstance(e, Interface):
                out.extend(e.forms)
        return out


@dataclass(eq=False)
class Module:
    """A description file loaded with its includes.

    ``packages`` are all packages of the expanded text in text order; ``package`` is the
    module's own (the last one). ``description`` is the path of the module's file as
    given to the loader; ``display_name`` its short form ("vornif/vornif.xml") for
    notices in generated files; ``service_description`` the expanded text that the
    interface library returns; ``sources`` every description and data file read.
    """

    description: str
    display_name: str
    packages: List[Package] = field(default_factory=list)
    service_description: str = ""
    sources: List[str] = field(default_factory=list)

    @property
    def package(self) -> Package:
        return self.packages[-1]

    @property
    def name(self) -> str:
        return self.package.name

    @property
    def included(self) -> List[Package]:
        """The packages other than the module's own, in text order."""
        return self.packages[:-1]

    def find_package(self, name: str) -> Package:
        for p in self.packages:
            if p.name == name:
                return p
        raise ModelError(f"package {name!r} is not part of module {self.name!r}")

    def lookup(self, type_name: str, within: Package) -> Element:
        """Resolve a "nonBasicTypeName": a plain name in ``within``, or "::pkg::Name"."""
        if type_name.startswith("::"):
            parts = type_name[2:].split("::")
            if len(parts) != 2 or not all(parts):
                raise ModelError(f"malformed qualified type name {type_name!r}")
            package = self.find_package(parts[0])
            name = parts[1]
        else:
            package, name = within, type_name
        try:
            return package.symbols[name]
        except KeyError:
            raise ModelError(f"unknown type {type_name!r} in package {within.name!r}") from None
