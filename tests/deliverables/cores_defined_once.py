"""Each compiled core is one library of the process, linked by the bindings and never copied into
them: a symbol of a core's namespace that the core defines is defined by no other library.

    cores_defined_once.py [--nm <nm>] --core <core library> <namespace>... [--libraries <directory>...]

A copy of a core in a binding library is a second definition of everything in it: a second lock
over making and deleting readers and writers, a second dispatch pool, a second type identity
for a class of the core. The dynamic linker binds the calls to one copy or the other as the
libraries happen to be loaded, and a program that loads two bindings ends up using both. The
full symbol table is read (not only the exported one), so that a copy hidden in a library built
with hidden symbols (a Python module) is found too.

A core's namespace is the one its classes live in; what it defines from other namespaces (the
interface types' inline code, the runtime's) belongs to the libraries and headers those come
from.
"""

from __future__ import annotations

import argparse
import collections
import os
import re
import subprocess
import sys

# Defined symbols: code, data, read-only data, weak, unique and indirect ones, global or local.
DEFINED = set("TtDdBbRrVvWwuiSsGg")

# What the demangler writes before the name a special symbol belongs to.
SPECIAL = re.compile(
    r"^(?:vtable for |VTT for |construction vtable for .*?-in-|typeinfo for |typeinfo name for |"
    r"guard variable for |TLS init function for |TLS wrapper function for |reference temporary #\d+ for |"
    r"(?:non-)?virtual thunk to |covariant return thunk to )+")


def in_namespace(namespace: str):
    """Whether a demangled name is of <namespace>, after at most a plain return type (that of a
    template function)."""
    pattern = re.compile(r"^(?:[\w:*&]+ )?" + re.escape(namespace) + "::")
    return lambda name: pattern.match(SPECIAL.sub("", name)) is not None


def defined_symbols(nm: str, library: str) -> set[str]:
    out = subprocess.run([nm, "--defined-only", "-C", library], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{nm} failed on {library}: {out.stderr.strip()}")
    names = set()
    for line in out.stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in DEFINED:
            names.add(parts[2])
    if not names:
        raise SystemExit(f"{library} has no symbol table (stripped?): nothing to compare")
    return names


def shared_libraries(directories: list[str]) -> list[str]:
    found = []
    for directory in directories:
        for entry in sorted(os.listdir(directory)):
            path = os.path.join(directory, entry)
            if entry.endswith(".so") and os.path.isfile(path) and not os.path.islink(path):
                found.append(os.path.realpath(path))
    return found


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--core", action="append", nargs="+", required=True, metavar=("LIBRARY", "NAMESPACE"),
                        help="a core library and the namespaces of its classes")
    parser.add_argument("--libraries", action="append", default=[],
                        help="a directory of the other libraries (default: the cores' own)")
    args = parser.parse_args(argv)
    namespaces = collections.defaultdict(list)
    for library, *names in args.core:
        if not names:
            parser.error(f"--core {library}: name the namespaces of its classes")
        namespaces[os.path.realpath(library)] += [in_namespace(name) for name in names]
    cores = list(namespaces)
    directories = args.libraries or sorted({os.path.dirname(core) for core in cores})
    others = [library for library in shared_libraries(directories) if library not in cores]
    if not others:
        raise SystemExit(f"no libraries found in {', '.join(directories)}")

    owner: dict[str, str] = {}
    for core in cores:
        own = [name for name in defined_symbols(args.nm, core) if any(of(name) for of in namespaces[core])]
        if not own:
            # A wrong namespace would make the check pass on anything.
            raise SystemExit(f"{core} defines nothing of the namespaces given for it")
        for name in own:
            owner.setdefault(name, core)
    copies = collections.defaultdict(set)
    for library in others:
        for name in defined_symbols(args.nm, library) & owner.keys():
            copies[name].add(library)

    if not copies:
        print(f"{len(owner)} symbols of {len(cores)} cores, none defined again in {len(others)} libraries")
        return 0
    by_core = collections.defaultdict(list)
    for name, libraries in copies.items():
        by_core[owner[name]].append((name, libraries))
    for core, rows in sorted(by_core.items()):
        print(f"{os.path.basename(core)}: {len(rows)} symbols defined again elsewhere", file=sys.stderr)
        for name, libraries in sorted(rows):
            where = ", ".join(sorted(os.path.basename(library) for library in libraries))
            print(f"  {name}\n      in {where}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
