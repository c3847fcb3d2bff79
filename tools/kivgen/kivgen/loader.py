"""Loads a module's description, with its includes, into one :class:`~kivgen.model.Module`.

The model is read from the expanded service-description text itself, so the classes,
schemas and bindings generated from it describe exactly what ``serviceDescription()``
returns: each package once, in text order. Per-module facts that the XML does not carry
(type hashes, ...) come from the data file beside each description
(``vornif/vornif.kivgen.json`` beside ``vornif/vornif.xml``).
"""

from __future__ import annotations

import json
import os
import re
import xml.etree.ElementTree as ET
from typing import Dict, List, Optional, Sequence

from . import dialect
from .expand import default_resolver, expand
from .model import (BASIC_TYPES, TYPE_WORDS, Argument, Enum, ExceptionType, Interface, Kind,
                    Member, Method, Module, ModelError, Package, Struct)

_DIMENSIONS = re.compile(r"\[([1-9][0-9]*)\]")
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def data_file_of(description: str) -> str:
    """The data file beside a description: ``x/name.xml`` -> ``x/name.kivgen.json``."""
    return os.path.splitext(description)[0] + ".kivgen.json"


def _read_data(description: str) -> Dict:
    path = data_file_of(description)
    if not os.path.isfile(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _hash(value) -> int:
    number = int(value, 0) if isinstance(value, str) else int(value)
    if not 0 <= number <= 0xFFFFFFFF:
        raise ModelError(f"type hash {value!r} is not a 32-bit value")
    return number


def _comment_lines(text: str) -> List[str]:
    return [line.strip() for line in text.strip().splitlines() if line.strip()]


def _flag(node: ET.Element, name: str) -> bool:
    value = node.get(name)
    if value not in ("true", "false"):
        raise ModelError(f"<{node.tag} name={node.get('name')!r}>: {name} must be true or false, not {value!r}")
    return value == "true"


def _identifier(node: ET.Element) -> str:
    name = node.get("name") or ""
    if not _IDENTIFIER.fullmatch(name):
        raise ModelError(f"<{node.tag}>: {name!r} is not a valid name")
    return name


class _Builder:
    """Two passes over the parsed text: declare every element, then resolve names."""

    def __init__(self, module: Module):
        self.module = module
        self.pending: List[tuple] = []  # (package, xml node, model object)

    # -- pass 1 -------------------------------------------------------------------------
    def declare_package(self, node: ET.Element, source: str) -> None:
        package = Package(name=_identifier(node), source=source)
        if any(p.name == package.name for p in self.module.packages):
            raise ModelError(f"package {package.name!r} appears twice")
        package.data = _read_data(source) if source else {}
        self.module.packages.append(package)
        doc: List[str] = []
        for child in node:
            if child.tag is ET.Comment:
                doc.extend(_comment_lines(child.text or ""))
                continue
            element = self._declare(child, package, doc)
            doc = []
            if element.name in package.symbols:
                raise ModelError(f"{package.name}::{element.name} is declared twice")
            package.symbols[element.name] = element
            package.elements.append(element)
            self.pending.append((package, child, element))

    def _declare(self, node: ET.Element, package: Package, doc: List[str]):
        name = _identifier(node)
        if node.tag == "enum":
            enumerators = [_identifier(e) for e in node if e.tag == "enumerator"]
            if not enumerators:
                raise ModelError(f"enum {name} has no enumerator")
            return Enum(name=name, package=package, doc=doc, enumerators=enumerators)
        if node.tag == "struct":
            return Struct(name=name, package=package, doc=doc, trace=_flag(node, "trace"))
        if node.tag == "exception":
            return ExceptionType(name=name, package=package, doc=doc)
        if node.tag == "interface":
            return Interface(name=name, package=package, doc=doc)
        raise ModelError(f"unexpected element <{node.tag}> in package {package.name}")

    # -- pass 2 -------------------------------------------------------------------------
    def resolve(self) -> None:
        for package, node, element in self.pending:
            hashes = package.data.get("typeHashes", {})
            if isinstance(element, Struct):
                element.own_members = self._members(node, package, element)
                if element.name in hashes:
                    element.type_hash = _hash(hashes[element.name])
            elif isinstance(element, ExceptionType):
                element.members = self._members(node, package, element)
                for m in element.members:
                    if m.kind not in (Kind.BASIC, Kind.STRING):
                        raise ModelError(f"exception member {element.name}.{m.name} must be basic or string")
            elif isinstance(element, Interface):
                self._methods(node, package, element)
                if element.name in hashes:
                    element.type_hash = _hash(hashes[element.name])
        for package, node, element in self.pending:
            if isinstance(element, Struct) and node.get("baseType") is not None:
                base = package.symbols.get(node.get("baseType"))
                if not isinstance(base, Struct):
                    raise ModelError(f"base type {node.get('baseType')!r} of {element.name} is not a structure of {package.name}")
                element.base = base
        for package in self.module.packages:
            for s in package.structs:
                s.members = self._flatten(s, [])
                names = [m.name for m in s.members]
                if len(set(names)) != len(names):
                    raise ModelError(f"structure {s.name} has members of the same name: {names}")

    def _flatten(self, struct: Struct, visiting: List[Struct]) -> List[Member]:
        if struct in visiting:
            raise ModelError(f"base types of {struct.name} form a cycle")
        inherited = self._flatten(struct.base, visiting + [struct]) if struct.base else []
        return inherited + struct.own_members

    def _typed(self, node: ET.Element, package: Package, *, allow_array: bool):
        where = f"{package.name}: <{node.tag} name={node.get('name')!r}>"
        type_word = node.get("type")
        if type_word not in TYPE_WORDS:
            raise ModelError(f"{where}: unknown type {type_word!r}")
        named = node.get("nonBasicTypeName")
        if (type_word == "nonBasic") != (named is not None):
            raise ModelError(f"{where}: nonBasicTypeName goes with type nonBasic, and only there")
        dims = node.get("arrayDimensions")
        dimension = None
        if dims is not None:
            m = _DIMENSIONS.fullmatch(dims)
            if not allow_array or not m:
                raise ModelError(f"{where}: arrayDimensions {dims!r} not allowed here")
            dimension = int(m.group(1))
        ref = None
        if type_word == "nonBasic":
            ref = self.module.lookup(named, package)
            if isinstance(ref, Enum):
                kind = Kind.ENUM
            elif isinstance(ref, Struct):
                kind = Kind.STRUCT_ARRAY if dimension else Kind.STRUCT
            else:
                raise ModelError(f"{where}: {named!r} is neither an enumeration nor a structure")
            if kind is Kind.ENUM and dimension:
                raise ModelError(f"{where}: arrays of enumerations are not supported")
            return type_word, kind, None, ref, dimension
        if type_word == "string":
            if dimension:
                raise ModelError(f"{where}: arrays of strings are not supported")
            return type_word, Kind.STRING, None, None, None
        assert type_word in BASIC_TYPES
        return type_word, (Kind.BASIC_ARRAY if dimension else Kind.BASIC), type_word, None, dimension

    def _members(self, node: ET.Element, package: Package, owner) -> List[Member]:
        members: List[Member] = []
        before: List[str] = []
        for child in node:
            if child.tag is ET.Comment:
                lines = _comment_lines(child.text or "")
                # A comment right after a member describes it (CentError's style); the
                # other comments in a structure describe the member that follows.
                if members and not before and self._follows_member(node, child):
                    members[-1].doc.extend(lines)
                else:
                    before.extend(lines)
                continue
            if child.tag != "member":
                raise ModelError(f"unexpected <{child.tag}> in {owner.name}")
            type_word, kind, basic, ref, dimension = self._typed(child, package, allow_array=True)
            members.append(Member(name=_identifier(child), type_word=type_word, kind=kind, basic=basic,
                                  ref=ref, dimension=dimension, key=_flag(child, "key"), owner=owner,
                                  doc=before))
            before = []
        return members

    @staticmethod
    def _follows_member(parent: ET.Element, comment: ET.Element) -> bool:
        children = list(parent)
        i = children.index(comment)
        while i > 0 and children[i - 1].tag is ET.Comment:
            i -= 1
        return i > 0 and children[i - 1].tag == "member"

    def _methods(self, node: ET.Element, package: Package, interface: Interface) -> None:
        doc: List[str] = []
        for child in node:
            if child.tag is ET.Comment:
                doc.extend(_comment_lines(child.text or ""))
                continue
            if child.tag != "method":
                raise ModelError(f"unexpected <{child.tag}> in interface {interface.name}")
            throws = package.symbols.get(child.get("throws"))
            if not isinstance(throws, ExceptionType):
                raise ModelError(f"{interface.name}.{child.get('name')}: throws {child.get('throws')!r} is not an exception of {package.name}")
            if child.get("returnType") != "string":
                raise ModelError(f"{interface.name}.{child.get('name')}: only string results are supported")
            args = [a for a in child if a.tag == "argument"]
            if len(args) > 1:
                raise ModelError(f"{interface.name}.{child.get('name')}: at most one argument")
            argument: Optional[Argument] = None
            if args:
                type_word, kind, basic, ref, _ = self._typed(args[0], package, allow_array=False)
                argument = Argument(name=_identifier(args[0]), type_word=type_word, kind=kind,
                                    basic=basic, ref=ref)
            interface.methods.append(Method(name=_identifier(child), package=package, doc=doc,
                                            number=len(interface.methods) + 1,
                                            return_type="string", throws=throws,
                                            argument=argument, interface=interface))
            doc = []
        names = [m.name for m in interface.methods]
        if len(set(names)) != len(names):
            raise ModelError(f"interface {interface.name} has two methods of the same name")


def display_name(path: str) -> str:
    """The last two components of a path ("vornif/vornif.xml"), for generated notices."""
    parts = os.path.normpath(path).split(os.sep)
    return "/".join(parts[-2:])


def load_module(description: str, search_dirs: Sequence[str] = ()) -> Module:
    """Load a description file and its includes into one model.

    Raises :class:`~kivgen.model.ModelError` for a description that breaks the dialect
    or names something unknown.
    """
    expansion = expand(description, default_resolver(search_dirs))
    for file in expansion.files:
        problems = dialect.check("\n".join(_file_text(file)), expanded=False)
        if problems:
            raise ModelError(f"{file}: " + "; ".join(problems[:5]))
    problems = dialect.check(expansion.text, expanded=True)
    if problems:
        raise ModelError(f"expanded text of {description}: " + "; ".join(problems[:5]))
    module = Module(description=os.path.abspath(description), display_name=display_name(description),
                    service_description=expansion.text)
    module.sources = list(expansion.files) + [data_file_of(f) for f in expansion.files
                                              if os.path.isfile(data_file_of(f))]
    parser = ET.XMLParser(target=ET.TreeBuilder(insert_comments=True))
    root = ET.fromstring(expansion.text, parser=parser)
    builder = _Builder(module)
    files = iter(expansion.files)
    for package_node in root.iter("package"):
        builder.declare_package(package_node, next(files))
    builder.resolve()
    return module


def _file_text(path: str) -> List[str]:
    with open(path, encoding="ascii") as f:
        return [f.read()]
