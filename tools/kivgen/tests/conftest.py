import os

import pytest

from kivgen.loader import load_module

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def description(module: str) -> str:
    return os.path.join(ROOT, module, module + ".xml")


@pytest.fixture(scope="session")
def modules():
    """The four modules of the source tree, loaded once."""
    return {m: load_module(description(m)) for m in ("vorntypes", "pelkif", "vornif", "wxsimif")}
