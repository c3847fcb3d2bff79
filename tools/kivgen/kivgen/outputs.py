"""The output kinds: which template makes which file.

Each kind is a list of :class:`Output` rows. A row renders its template once for the
module, or once per element of the module's own package (``each``), and writes the
result to ``path`` (relative to the output directory; ``{module}``, ``{Module}`` and
``{name}`` are filled in). Adding a binding means adding templates, a kind here, and
the pure helper functions its templates use (a ``FILTERS`` dict in a module listed in
``HELPERS``); the loader and the model stay as they are.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import jinja2

from . import cppnames, dds, ddsps, proto, python, zpb
from .model import FormRole, Kind, Module

TEMPLATE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")


@dataclass(frozen=True)
class Output:
    """One generated file per module or per element.

    ``each`` is one of "module", "enum", "struct", "exception", "interface", or a form
    role ("servant", "async_servant", "sync_client", "async_client": one file per
    interface in that form). ``when`` may skip the row for a module. ``context`` holds
    further (name, value) pairs that the template sees, so that one template serves several
    kinds.
    """

    template: str
    each: str
    path: str
    when: Optional[Callable[[Module], bool]] = None
    context: Tuple[Tuple[str, Any], ...] = ()


def _has_interfaces(module: Module) -> bool:
    return bool(module.package.interfaces)


KINDS: Dict[str, List[Output]] = {
    # The abstract classes, one header per type and form, and the module's umbrella header.
    "cpp-api": [
        Output("cpp/enum.hpp.j2", "enum", "{module}/{name}.hpp"),
        Output("cpp/struct.hpp.j2", "struct", "{module}/{name}.hpp"),
        Output("cpp/exception.hpp.j2", "exception", "{module}/{name}.hpp"),
        Output("cpp/servant.hpp.j2", "servant", "{module}/{name}.hpp"),
        Output("cpp/servant.hpp.j2", "async_servant", "{module}/{name}.hpp"),
        Output("cpp/client.hpp.j2", "sync_client", "{module}/{name}.hpp"),
        Output("cpp/client.hpp.j2", "async_client", "{module}/{name}.hpp"),
        Output("cpp/module.hpp.j2", "module", "{module}/{module}.hpp"),
    ],
    # What the interface library compiles: the traits and the service description.
    "cpp-lib": [
        Output("cpp/traits.cpp.j2", "module", "{module}KivTypeTraits.cpp"),
        Output("cpp/service_description.cpp.j2", "module", "{module}ServiceDescription.cpp",
               when=_has_interfaces),
    ],
    # The zpb binding's protobuf schema of the module.
    "proto": [
        Output("proto/schema.proto.j2", "module", "{Module}.proto"),
    ],
    # The zpb data entities: one class per structure, the module's umbrella header (the
    # include directory is "include"), the data-entity entry points and the declarations of
    # every entry point of the binding.
    "zpb-entities": [
        Output("zpb/entity.hpp.j2", "struct", "include/{module}/zpb/{name}Impl.hpp"),
        Output("zpb/entity.cpp.j2", "struct", "{name}Impl.cpp"),
        Output("zpb/entities.hpp.j2", "module", "include/{Module}ZpbImpl.hpp"),
        Output("zpb/entity_factories.cpp.j2", "module", "{Module}ZpbDataEntities.cpp"),
        Output("zpb/entry_points.hpp.j2", "module", "include/{module}/zpb/ZpbEntryPoints.hpp"),
    ],
    # The zpb subscriber and most-recent-value subscriber entry points, one file per topic type.
    "zpb-subscribers": [
        Output("zpb/subscriber_entry.cpp.j2", "struct", "{name}ZpbSubscribers.cpp"),
    ],
    # The zpb command service of each interface: clients, dispatcher, synchronous-servant
    # adapter and entry points, and the zpb form of the interface exceptions.
    "zpb-service": [
        Output("zpb/service_exception.hpp.j2", "exception", "include/{module}/zpb/{name}Impl.hpp"),
        Output("zpb/service.hpp.j2", "interface", "include/{module}/zpb/{name}Zpb.hpp"),
        Output("zpb/service.cpp.j2", "interface", "{name}Zpb.cpp"),
    ],
    # The zpb publishers: the type hashes of the module's topic types and one publisher entry
    # point per topic type.
    "zpb-publishers": [
        Output("zpb/type_hashes.hpp.j2", "module", "include/{module}/zpb/ZpbTypeHashes.hpp"),
        Output("zpb/publisher_entry.cpp.j2", "struct", "{name}ZpbPublisher.cpp"),
    ],
    # The Python extension module: its initialisation, one bind unit per structure (the data
    # class) and one per interface (clients, their lookup and Python servants).
    "python-module": [
        Output("python/module.cpp.j2", "module", "Mod{Module}.cpp"),
        Output("python/data_unit.cpp.j2", "struct", "{name}DataUnit.cpp"),
        Output("python/service_unit.cpp.j2", "interface", "{name}Unit.cpp"),
    ],
    # Test support of the zpb data entities: fill, compare and a plain implementation per type.
    "zpb-entity-cases": [
        Output("zpb/entity_cases.hpp.j2", "module", "{Module}ZpbEntityCases.hpp"),
    ],
    # Test support of the zpb command services: echo servants and the table of commands of
    # each interface.
    "zpb-command-cases": [
        Output("zpb/command_cases.hpp.j2", "module", "{Module}ZpbCommandCases.hpp", when=_has_interfaces),
    ],
    # The DDS types of a module: sample types, their CDR functions, type supports and type
    # objects, for the module's structures, its exceptions and the argument of each command.
    "dds-types": [
        Output("dds/types.hpp.j2", "module", "{Module}_Dds.hpp", context=(("with_structures", True),)),
        Output("dds/cdr.hpp.j2", "module", "{Module}_DdsCdrAux.hpp"),
        Output("dds/cdr.cpp.j2", "module", "{Module}_DdsCdrAux.cpp"),
        Output("dds/pubsub.hpp.j2", "module", "{Module}_DdsPubSubTypes.hpp"),
        Output("dds/pubsub.cpp.j2", "module", "{Module}_DdsPubSubTypes.cpp"),
        Output("dds/type_objects.hpp.j2", "module", "{Module}_DdsTypeObjectSupport.hpp",
               context=(("with_structures", True),)),
        Output("dds/type_objects.cpp.j2", "module", "{Module}_DdsTypeObjectSupport.cpp",
               context=(("with_structures", True),)),
    ],
    # Test support of the DDS types: the list of type supports and a fill of every sample.
    "dds-cases": [
        Output("dds/cases.hpp.j2", "module", "{Module}_DdsCases.hpp"),
    ],
    # The DDS data entities: one class per structure over its DDS sample, the data-entity
    # entry points and the declarations of every entry point of the binding.
    "dds-entities": [
        Output("dds/entity.hpp.j2", "struct", "ddsimpl/{module}/{name}.hpp"),
        Output("dds/entity.cpp.j2", "struct", "{name}DdsEntity.cpp"),
        Output("dds/entry_points.hpp.j2", "module", "ddsimpl/{module}/DdsEntryPoints.hpp"),
        Output("dds/entity_factories.cpp.j2", "module", "{Module}DdsDataEntities.cpp"),
    ],
    # Test support of the DDS data entities: the list of every structure's classes.
    "dds-entity-cases": [
        Output("dds/entity_cases.hpp.j2", "module", "{Module}DdsEntityCases.hpp"),
    ],
    # The DDS publishers: one publisher entry point per structure.
    "dds-publishers": [
        Output("dds/publisher_entry.cpp.j2", "struct", "{name}DdsPublisher.cpp"),
    ],
    # The DDS subscribers: the subscriber and most-recent-value subscriber entry points of each
    # structure.
    "dds-subscribers": [
        Output("dds/subscriber_entry.cpp.j2", "struct", "{name}DdsSubscribers.cpp"),
    ],
    # The DDS form of a module's enumerations alone, for modules whose structures other
    # modules' DDS types do not use.
    "dds-enums": [
        Output("dds/types.hpp.j2", "module", "{Module}_Dds.hpp", context=(("with_structures", False),)),
        Output("dds/type_objects.hpp.j2", "module", "{Module}_DdsTypeObjectSupport.hpp",
               context=(("with_structures", False),)),
        Output("dds/type_objects.cpp.j2", "module", "{Module}_DdsTypeObjectSupport.cpp",
               context=(("with_structures", False),)),
    ],
}

#: Modules whose FILTERS (and GLOBALS, where present) dicts every template can use.
HELPERS = [cppnames, proto, python, zpb, dds, ddsps]


def _environment() -> jinja2.Environment:
    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader(TEMPLATE_DIR),
        trim_blocks=True,
        lstrip_blocks=True,
        keep_trailing_newline=True,
        undefined=jinja2.StrictUndefined,
        autoescape=False,
    )
    for helper in HELPERS:
        env.filters.update(helper.FILTERS)
        env.globals.update(getattr(helper, "GLOBALS", {}))
    env.globals.update(Kind=Kind, FormRole=FormRole)
    return env


def _items(module: Module, each: str) -> Iterator[Tuple[Optional[object], dict]]:
    package = module.package
    if each == "module":
        yield None, {}
    elif each in ("enum", "struct", "exception", "interface"):
        for item in getattr(package, each + "s"):
            yield item, {each: item}
    else:
        role = FormRole(each)
        for interface in package.interfaces:
            form = interface.form(role)
            servant = interface.form(FormRole.ASYNC_SERVANT if form.is_async else FormRole.SERVANT)
            yield form, {"interface": interface, "form": form, "servant": servant}


def plan(module: Module, kind: str) -> List[Tuple[str, Output, dict]]:
    """(relative path, row, template context) of every file of a kind, in table order."""
    if kind not in KINDS:
        raise KeyError(f"unknown output kind {kind!r}; known: {sorted(KINDS)}")
    out = []
    for row in KINDS[kind]:
        if row.when is not None and not row.when(module):
            continue
        for item, context in _items(module, row.each):
            name = getattr(item, "name", module.name)
            path = row.path.format(module=module.name, Module=module.name[:1].upper() + module.name[1:],
                                   name=name)
            out.append((path, row, context))
    return out


def render(module: Module, kind: str) -> Dict[str, str]:
    """Every file of a kind: relative path -> content."""
    env = _environment()
    files: Dict[str, str] = {}
    for path, row, context in plan(module, kind):
        notice = (f"Generated by kivgen from {module.display_name} with {row.template}; "
                  "do not edit by hand.")
        template = env.get_template(row.template)
        files[path] = template.render(module=module, package=module.package, notice=notice,
                                      **dict(row.context), **context)
    return files


def template_files() -> List[str]:
    """Every template file, for build dependencies."""
    out = []
    for root, _, names in os.walk(TEMPLATE_DIR):
        out.extend(os.path.join(root, n) for n in names if n.endswith(".j2"))
    return sorted(out)
