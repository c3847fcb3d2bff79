"""C++ spellings of the model: the type map of the abstract classes.

Small pure functions over model objects, used by the C++ templates as Jinja filters.
"""

from __future__ import annotations

from typing import Callable, Iterable, List, Mapping, TypeVar

from .model import (Enum, ExceptionType, FormRole, Interface, InterfaceForm, Kind, Member,
                    Method, NamedElement, Struct, Typed)

T = TypeVar("T")

#: C++ type of each basic type word of the description.
BASIC = {
    "boolean": "bool",
    "uint8_t": "uint8_t",
    "int32_t": "int32_t",
    "uint32_t": "uint32_t",
    "float": "float",
    "double": "double",
}

STRING = "std::string"


def qualified(element) -> str:
    """``vornif::BlockArgs`` for a type, ``vornif::VornCmdsSync`` for an interface form."""
    if isinstance(element, InterfaceForm):
        return f"{element.interface.package.name}::{element.name}"
    return f"{element.package.name}::{element.name}"


def value_type(t: Typed) -> str:
    """What a getter returns by value (and what a method argument is, for scalars)."""
    if t.kind is Kind.BASIC:
        return BASIC[t.basic]
    if t.kind is Kind.STRING:
        return STRING
    if t.kind is Kind.ENUM:
        return qualified(t.ref)
    if t.kind is Kind.STRUCT:
        return f"std::shared_ptr<{qualified(t.ref)}>"
    if t.kind is Kind.BASIC_ARRAY:
        return f"dov::kiv::shared_vector<const {BASIC[t.basic]}>"
    if t.kind is Kind.STRUCT_ARRAY:
        return f"std::vector<std::shared_ptr<{qualified(t.ref)}>>"
    raise ValueError(t.kind)


def by_kind(t: Typed, forms: Mapping[Kind, Callable[[], T]], refusal: Callable[[Typed], Exception]) -> T:
    """What ``forms`` makes for the kind of ``t``; a kind it has no form for is refused with
    ``refusal(t)``. The forms are called only for their own kind, so each may use what only
    that kind has (the referenced type, the basic type, the dimension)."""
    form = forms.get(t.kind)
    if form is None:
        raise refusal(t)
    return form()


def passed(t: Typed, spelled: str) -> str:
    """How a setter or a command takes a value of ``t`` spelled ``spelled``: small values by
    value, the rest by const reference."""
    if t.kind in (Kind.BASIC, Kind.ENUM):
        return spelled
    return f"const {spelled}&"


def swapped(m: Member, spelled: str) -> str:
    """The swap operation's parameter for a member spelled ``spelled`` (fixed arrays of a
    basic type only)."""
    if m.kind is not Kind.BASIC_ARRAY:
        raise ValueError(f"{m.name} has no swap operation")
    return f"{spelled}&"


def param_type(t: Typed) -> str:
    """How a setter or a command takes the value."""
    return passed(t, value_type(t))


def swap_param_type(m: Member) -> str:
    """The swap operation's parameter (fixed arrays of a basic type only)."""
    return swapped(m, value_type(m))


def result_type(form: InterfaceForm) -> str:
    """What every command of a form returns."""
    return "boost::future<std::string>" if form.is_async else STRING


def parameter(method: Method) -> str:
    """The parameter list of a command: "const std::shared_ptr<vorntypes::CentOpt>& opt"."""
    a = method.argument
    return f"{param_type(a)} {a.name}" if a else ""


def header(element) -> str:
    """The include path of an element's or form's header: "vornif/BlockArgs.hpp"."""
    if isinstance(element, InterfaceForm):
        return f"{element.interface.package.name}/{element.name}.hpp"
    return f"{element.package.name}/{element.name}.hpp"


def _typed_of(element) -> List[Typed]:
    if isinstance(element, (Struct, ExceptionType)):
        return list(element.members)
    if isinstance(element, Interface):
        return [m.argument for m in element.methods if m.argument]
    return []


def type_headers(element) -> List[str]:
    """Headers of the enumerations and structures an element refers to, in first-use order."""
    out: List[str] = []
    for t in _typed_of(element):
        if t.ref is not None and t.ref is not element:
            h = header(t.ref)
            if h not in out:
                out.append(h)
    if isinstance(element, Interface):
        for e in element.exceptions:
            if header(e) not in out:
                out.append(header(e))
    return out


def std_headers(element) -> List[str]:
    """Standard headers an element's declarations need."""
    kinds = {t.kind for t in _typed_of(element)}
    basics = {t.basic for t in _typed_of(element) if t.basic}
    out = []
    if basics & {"uint8_t", "int32_t", "uint32_t"}:
        out.append("cstdint")
    if kinds & {Kind.STRUCT, Kind.STRUCT_ARRAY} or isinstance(element, (Struct, ExceptionType)):
        out.append("memory")
    if Kind.STRING in kinds or isinstance(element, (Interface, ExceptionType)):
        out.append("string")
    if Kind.STRUCT_ARRAY in kinds:
        out.append("vector")
    return out


def has_kind(element, kind_name: str) -> bool:
    return any(t.kind is Kind[kind_name.upper()] for t in _typed_of(element))


def c_string(line: str) -> str:
    """A C++ string literal holding ``line`` exactly (ASCII text)."""
    out = []
    for ch in line:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif " " <= ch <= "~":
            out.append(ch)
        else:
            out.append(f"\\{ord(ch):03o}")
    return '"' + "".join(out) + '"'


def text_lines(text: str) -> List[str]:
    """The text split after each line feed, each piece keeping its line feed."""
    return text.splitlines(keepends=True)


def doc_lines(doc: Iterable[str]) -> List[str]:
    """Comment text safe to put after "// "."""
    return [line.replace("*/", "* /") for line in doc]


FILTERS = {
    "cpp_qualified": qualified,
    "cpp_value_type": value_type,
    "cpp_param_type": param_type,
    "cpp_swap_param_type": swap_param_type,
    "cpp_result_type": result_type,
    "cpp_parameter": parameter,
    "cpp_header": header,
    "cpp_type_headers": type_headers,
    "cpp_std_headers": std_headers,
    "cpp_has_kind": has_kind,
    "cpp_string": c_string,
    "text_lines": text_lines,
    "doc_lines": doc_lines,
}
