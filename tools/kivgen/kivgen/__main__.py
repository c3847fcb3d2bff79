"""Command line of kivgen.

    python3 -m kivgen --description vornif/vornif.xml --kind cpp-api --out <dir>
    python3 -m kivgen --description vornif/vornif.xml --kind cpp-api --list
    python3 -m kivgen --description vornif/vornif.xml --depends

``--out`` writes every file of the kind (a file whose content is unchanged is left
alone, so that nothing rebuilds needlessly); ``--list`` prints their relative paths,
one a line, so that the build knows them at configure time; ``--depends`` prints every
input (descriptions, data files, templates, the generator's own sources).
"""

from __future__ import annotations

import argparse
import glob
import os
import sys

from .loader import load_module
from .model import ModelError
from .outputs import KINDS, render, plan, template_files


def _write(path: str, content: str) -> None:
    if os.path.isfile(path):
        with open(path, encoding="utf-8", newline="") as f:
            if f.read() == content:
                return
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(content)
    os.replace(tmp, path)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="kivgen", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--description", required=True, help="the module's description file")
    parser.add_argument("--kind", choices=sorted(KINDS), help="the kind of output")
    parser.add_argument("--include-dir", action="append", default=[],
                        help="a further directory in which to look for included descriptions")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--out", help="write the files of the kind under this directory")
    mode.add_argument("--list", action="store_true", help="print the files of the kind")
    mode.add_argument("--depends", action="store_true", help="print every input file")
    args = parser.parse_args(argv)
    if (args.out or args.list) and not args.kind:
        parser.error("--out and --list need --kind")
    try:
        module = load_module(args.description, args.include_dir)
    except (ModelError, OSError) as e:
        print(f"kivgen: {e}", file=sys.stderr)
        return 1
    if args.depends:
        here = os.path.dirname(os.path.abspath(__file__))
        inputs = module.sources + template_files() + sorted(glob.glob(os.path.join(here, "*.py")))
        print("\n".join(inputs))
    elif args.list:
        print("\n".join(path for path, _, _ in plan(module, args.kind)))
    else:
        for path, content in render(module, args.kind).items():
            _write(os.path.join(args.out, path), content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
