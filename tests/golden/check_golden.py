"""The golden copy of the generated code that every walk through the bindings crosses.

focusif.xml describes one topic type and one command interface, the least that shows a
type's generated part: the type traits by which the factory finds a binding's entry points,
the DDS and zpb subscriber entry points, and the zpb command service (clients, dispatcher and
the synchronous-servant adapter). Their text is kept under focusif/ so that it can be read
without a build; this check renders them again with the generator and compares.

    python3 tests/golden/check_golden.py            # compare (the ctest test kivgen-golden)
    python3 tests/golden/check_golden.py --refresh  # rewrite the copy after a meant change
"""

from __future__ import annotations

import argparse
import difflib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "kivgen"))

from kivgen.loader import load_module  # noqa: E402
from kivgen.outputs import render  # noqa: E402

DESCRIPTION = os.path.join(HERE, "focusif.xml")
COPY = os.path.join(HERE, "focusif")

# (kind, generated path): what is kept, under its name in the build tree's output directory.
KEPT = [
    ("cpp-lib", "focusifKivTypeTraits.cpp"),
    ("dds-subscribers", "FocusPositionDdsSubscribers.cpp"),
    ("zpb-subscribers", "FocusPositionZpbSubscribers.cpp"),
    ("zpb-service", "FocusCmdsZpb.cpp"),
]

REFRESH = "tools/buildroot run python3 tests/golden/check_golden.py --refresh"


def generated() -> dict:
    module = load_module(DESCRIPTION)
    out = {}
    for kind, path in KEPT:
        out[path] = render(module, kind)[path]
    return out


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--refresh", action="store_true", help="rewrite the golden copy from the generator")
    args = parser.parse_args(argv)
    fresh = generated()
    if args.refresh:
        os.makedirs(COPY, exist_ok=True)
        for path, text in fresh.items():
            with open(os.path.join(COPY, path), "w", encoding="utf-8", newline="") as f:
                f.write(text)
        print(f"golden copy rewritten: {', '.join(fresh)}")
        return 0
    differing = []
    for path, text in fresh.items():
        kept_path = os.path.join(COPY, path)
        try:
            with open(kept_path, encoding="utf-8", newline="") as f:
                kept = f.read()
        except FileNotFoundError:
            kept = ""
        if kept != text:
            differing.append(path)
            diff = difflib.unified_diff(kept.splitlines(keepends=True), text.splitlines(keepends=True),
                                        f"tests/golden/focusif/{path} (kept)", f"{path} (generated now)")
            sys.stdout.writelines(list(diff)[:200])
    if differing:
        print(f"\nThe generator no longer writes what tests/golden/focusif/ keeps: {', '.join(differing)}.\n"
              "If a template or the generator changed on purpose, look at the diff above and refresh the copy:\n"
              f"    {REFRESH}\n"
              "and commit it with the change; otherwise the change altered generated code it did not mean to.")
        return 1
    print(f"golden copy matches the generator: {', '.join(fresh)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
