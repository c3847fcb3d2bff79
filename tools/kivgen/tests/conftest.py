import os

import pytest

from kivgen.loader import load_module
from kivgen.model import Enum, Package, Struct

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


# A few elements of the modules, made by hand for the tests of single spellings.
VORNTYPES = Package(name="vorntypes")
VORNIF = Package(name="vornif")
CAMERA = Enum(name="Camera", package=VORNTYPES, enumerators=["CAMERA_NONE", "IMG_GP1"])
CENT_ERROR = Struct(name="CentError", package=VORNTYPES)


def description(module: str) -> str:
    return os.path.join(ROOT, module, module + ".xml")


@pytest.fixture(scope="session")
def modules():
    """The four modules of the source tree, loaded once."""
    return {m: load_module(description(m)) for m in ("vorntypes", "pelkif", "vornif", "wxsimif")}
