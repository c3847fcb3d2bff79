"""The line forms of the interface description dialect.

A description (a file, and the expanded text alike) is written one construct per line:
the XML declaration on the first line, every element as a start-tag line and an end-tag
line (also when empty), attributes in a fixed order, and comments on lines of their own
whose continuation lines begin with blanks. :func:`check` reports every line that breaks
these rules, so that a hand-edited description fails the build instead of producing a
service description the peers cannot read.
"""

from __future__ import annotations

import re
from typing import List, Optional, Tuple

DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>'

#: element -> (attributes in order, attributes that may be left out)
ELEMENTS = {
    "types": ((), ()),
    "include": (("href",), ()),
    "package": (("name",), ()),
    "enum": (("name",), ()),
    "enumerator": (("name",), ()),
    "struct": (("name", "baseType", "trace"), ("baseType",)),
    "exception": (("name",), ()),
    "member": (("name", "type", "nonBasicTypeName", "arrayDimensions", "key"),
               ("nonBasicTypeName", "arrayDimensions")),
    "interface": (("name",), ()),
    "method": (("name", "returnType", "throws"), ()),
    "argument": (("name", "type", "nonBasicTypeName"), ("nonBasicTypeName",)),
}

#: element -> elements it may stand in
PARENTS = {
    "types": (None, "include"),
    "include": ("types",),
    "package": ("types",),
    "enum": ("package",),
    "enumerator": ("enum",),
    "struct": ("package",),
    "exception": ("package",),
    "member": ("struct", "exception"),
    "interface": ("package",),
    "method": ("interface",),
    "argument": ("method",),
}

#: elements inside which comments may stand
COMMENT_PARENTS = ("package", "struct", "interface")

_START = re.compile(r'<([a-z]+)((?: [A-Za-z]+="[^"<>&]*")*)>')
_ATTR = re.compile(r' ([A-Za-z]+)="([^"<>&]*)"')
_END = re.compile(r"</([a-z]+)>")


def parse_start(line: str) -> Optional[Tuple[str, List[Tuple[str, str]]]]:
    """(element, [(attribute, value), ...]) of a start-tag line, or None."""
    m = _START.fullmatch(line)
    if not m:
        return None
    return m.group(1), _ATTR.findall(m.group(2))


def parse_end(line: str) -> Optional[str]:
    """The element name of an end-tag line, or None."""
    m = _END.fullmatch(line)
    return m.group(1) if m else None


def _attribute_problem(element: str, attrs: List[Tuple[str, str]]) -> Optional[str]:
    order, optional = ELEMENTS[element]
    names = [a for a, _ in attrs]
    expected = [a for a in order if a in names or a not in optional]
    if names != expected:
        return f"<{element}> needs attributes {expected}, has {names}"
    return None


def check(text: str, *, expanded: bool) -> List[str]:
    """Every breach of the dialect's line forms, as "line N: problem" strings.

    ``expanded`` tells whether ``text`` is a returned service description (where an
    include holds the included ``types`` element) or a description file (where every
    include stands empty and the expansion fills it in).
    """
    problems: List[str] = []

    def bad(n: int, what: str) -> None:
        problems.append(f"line {n}: {what}")

    if not text.endswith("\n"):
        problems.append("the text does not end with a line feed")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0] != DECLARATION:
        problems.append("line 1: the XML declaration must stand alone on the first line")
    stack: List[str] = []
    in_comment = False
    closed_root = False
    for n, line in enumerate(lines[1:], start=2):
        if not line.isascii():
            bad(n, "non-ASCII character")
        if "\t" in line or "\r" in line:
            bad(n, "tab or carriage return")
        if line != line.rstrip(" "):
            bad(n, "trailing blank")
        if line == "":
            bad(n, "empty line")
            continue
        if in_comment:
            if not line.startswith(" "):
                bad(n, "a comment's continuation line must begin with a blank")
            if "--" in line[:-3] if line.endswith("-->") else "--" in line:
                bad(n, "'--' inside a comment")
            in_comment = not line.endswith("-->")
            continue
        if line.startswith("<!--"):
            if not stack or stack[-1] not in COMMENT_PARENTS:
                bad(n, "a comment may stand only inside a package, struct or interface")
            body = line[4:]
            closing = body.endswith("-->")
            if "--" in (body[:-3] if closing else body):
                bad(n, "'--' inside a comment")
            in_comment = not closing
            continue
        if closed_root:
            bad(n, "content after the root element")
            continue
        start = parse_start(line)
        if start:
            element, attrs = start
            if element not in ELEMENTS:
                bad(n, f"unknown element <{element}>")
                continue
            parent = stack[-1] if stack else None
            if parent not in PARENTS[element]:
                bad(n, f"<{element}> cannot stand in <{parent}>")
            problem = _attribute_problem(element, attrs)
            if problem:
                bad(n, problem)
            stack.append(element)
            continue
        end = parse_end(line)
        if end:
            if not stack or stack[-1] != end:
                bad(n, f"</{end}> does not close <{stack[-1] if stack else None}>")
            else:
                stack.pop()
                if not stack:
                    closed_root = True
            continue
        bad(n, f"not a line of the dialect: {line!r}")
    if in_comment:
        problems.append("unterminated comment at the end of the text")
    if stack:
        problems.append(f"unclosed elements at the end of the text: {stack}")
    if not expanded:
        for n, line in enumerate(lines, start=1):
            if parse_start(line) and parse_start(line)[0] == "include":
                if n >= len(lines) or lines[n] != "</include>":
                    bad(n, "an include of a description file must stand empty")
    return problems
