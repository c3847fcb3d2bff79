"""Include expansion: the service-description text of a module.

The text is built line by line from the description files, never by re-serialising
parsed XML, so that what the interface library returns is exactly what was written:
the declaration, then the module file's ``types`` element in which every include holds
the included file's ``types`` element, the first time that file is met, and stands
empty every later time.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Callable, List, Sequence

from .dialect import DECLARATION, parse_start
from .model import ModelError

Resolver = Callable[[str, str], str]


def default_resolver(search_dirs: Sequence[str] = ()) -> Resolver:
    """Finds an included file: beside the including file, in a sibling directory named
    after the included module (the source tree's layout: ``pelkif/pelkif.xml`` includes
    ``vorntypes.xml`` from ``vorntypes/``), then in the given directories."""

    def resolve(including: str, href: str) -> str:
        here = os.path.dirname(os.path.abspath(including))
        stem = os.path.splitext(os.path.basename(href))[0]
        candidates = [os.path.join(here, href),
                      os.path.join(os.path.dirname(here), stem, href)]
        candidates += [os.path.join(d, href) for d in search_dirs]
        for c in candidates:
            if os.path.isfile(c):
                return os.path.normpath(c)
        raise ModelError(f"{including}: included file {href!r} not found (looked in {candidates})")

    return resolve


@dataclass
class Expansion:
    """The expanded text and the description files written into it, in the order of
    their packages in the text (each file contributes one package after its includes,
    so ``files[i]`` declares the i-th package)."""

    text: str
    files: List[str] = field(default_factory=list)


def read_lines(path: str) -> List[str]:
    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError as e:
        raise ModelError(f"{path}: a description must be 7-bit ASCII ({e})") from None
    if not text.endswith("\n"):
        raise ModelError(f"{path}: the last line must end with a line feed")
    return text[:-1].split("\n")


def expand(path: str, resolver: Resolver) -> Expansion:
    out = [DECLARATION]
    written: List[str] = []
    files: List[str] = []

    def write_types(file: str) -> None:
        written.append(os.path.normpath(os.path.abspath(file)))
        lines = read_lines(file)
        try:
            first = lines.index("<types>")
            last = len(lines) - 1 - lines[::-1].index("</types>")
        except ValueError:
            raise ModelError(f"{file}: no <types> element") from None
        i = first
        while i <= last:
            line = lines[i]
            out.append(line)
            start = parse_start(line)
            if start and start[0] == "include":
                if i + 1 > last or lines[i + 1] != "</include>":
                    raise ModelError(f"{file}:{i + 1}: an include must stand empty in a description file")
                target = os.path.normpath(os.path.abspath(resolver(file, dict(start[1])["href"])))
                if target not in written:
                    write_types(target)
                out.append("</include>")
                i += 2
                continue
            i += 1
        files.append(written[written.index(os.path.normpath(os.path.abspath(file)))])

    write_types(path)
    return Expansion("\n".join(out) + "\n", files)
