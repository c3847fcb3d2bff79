"""The golden copy of the generated code: every kind of output kivgen writes, for one small
description.

focusif.xml describes one enumeration, one topic type, one exception and one command
interface, the least for which every kind of output kivgen writes has a file: the interfaces,
the type traits, the protobuf schema, the zpb entities, publishers, subscribers and command
service, the DDS types (CDR functions, type supports, type objects), entities, publishers and
subscribers, the Python module and the test support of each binding. Their text is kept under
focusif/<kind>/ (the kinds of kivgen/outputs.py) so that every walk through the bindings can be
read without a build; this check renders every kind again with the generator and compares,
files that a kind no longer writes included.

    python3 tests/golden/check_golden.py            # compare (the ctest test kivgen-golden)
    python3 tests/golden/check_golden.py --refresh  # rewrite the copy after a meant change
"""

from __future__ import annotations

import argparse
import difflib
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "kivgen"))

from kivgen.loader import load_module  # noqa: E402
from kivgen.outputs import KINDS, render  # noqa: E402

DESCRIPTION = os.path.join(HERE, "focusif.xml")
COPY = os.path.join(HERE, "focusif")

REFRESH = "tools/buildroot run python3 tests/golden/check_golden.py --refresh"


def generated() -> dict:
    """<kind>/<generated path> -> text, for every kind."""
    module = load_module(DESCRIPTION)
    out = {}
    for kind in KINDS:
        files = render(module, kind)
        if not files:
            raise SystemExit(f"kivgen writes nothing of kind {kind} for {DESCRIPTION}: "
                             "the description no longer holds what that kind is made of")
        for path, text in files.items():
            out[f"{kind}/{path}"] = text
    return out


def kept() -> dict:
    out = {}
    for root, _, names in os.walk(COPY):
        for name in names:
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", newline="") as f:
                out[os.path.relpath(path, COPY).replace(os.sep, "/")] = f.read()
    return out


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--refresh", action="store_true", help="rewrite the golden copy from the generator")
    args = parser.parse_args(argv)
    fresh = generated()
    if args.refresh:
        shutil.rmtree(COPY, ignore_errors=True)
        for path, text in fresh.items():
            target = os.path.join(COPY, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8", newline="") as f:
                f.write(text)
        print(f"golden copy rewritten: {len(fresh)} files of {len(KINDS)} kinds")
        return 0
    old = kept()
    differing = []
    for path in sorted(set(fresh) | set(old)):
        text, was = fresh.get(path, ""), old.get(path, "")
        if text != was:
            differing.append(path)
            diff = difflib.unified_diff(was.splitlines(keepends=True), text.splitlines(keepends=True),
                                        f"tests/golden/focusif/{path} (kept)", f"{path} (generated now)")
            sys.stdout.writelines(list(diff)[:200])
    if differing:
        print(f"\nThe generator no longer writes what tests/golden/focusif/ keeps: {', '.join(differing)}.\n"
              "If a template or the generator changed on purpose, look at the diff above and refresh the copy:\n"
              f"    {REFRESH}\n"
              "and commit it with the change; otherwise the change altered generated code it did not mean to.")
        return 1
    print(f"golden copy matches the generator: {len(fresh)} files of {len(KINDS)} kinds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
