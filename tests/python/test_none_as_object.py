"""Every method and property of every class of the five modules, called through its class with
None in place of the object, is refused with TypeError before it reaches native code; none
kills the interpreter."""

import os
import subprocess
import sys

import pytest

MODULES = ["pykivcpp", "ModVorntypes", "ModVornif", "ModPelkif", "ModWxsimif"]
WALK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "none_as_object.py")


def outcomes(module):
    """What each call of the walk raised. The walk runs in an interpreter of its own, and is
    run again past a call that killed it, so that one crash hides no other."""
    results, crashed = {}, []
    while True:
        run = subprocess.run([sys.executable, WALK, module, *crashed], capture_output=True, text=True,
                             timeout=600)
        calling = None
        for line in run.stdout.splitlines():
            if line.startswith("calling "):
                calling = line[len("calling "):]
            else:
                name, outcome = line.split("\t", 1)
                results[name] = outcome
                calling = None
        if run.returncode == 0:
            return results
        assert calling is not None and calling not in crashed, run.stdout[-2000:] + run.stderr[-4000:]
        results[calling] = f"ended the interpreter (exit status {run.returncode})"
        crashed.append(calling)


def expected(name, outcome):
    """TypeError; a comparison operator may answer NotImplemented (Python then compares by
    identity), and the binding layer's functions for any object (those it gives every
    enumeration) may raise what Python raises for an object that lacks their attributes."""
    method = name.rsplit(".", 1)[1].split("#")[0]
    return (outcome == "TypeError"
            or (method in ("__eq__", "__ne__") and outcome == "returned NotImplemented")
            or (outcome.endswith(" (any object)") and not outcome.startswith("returned")))


@pytest.mark.parametrize("module", MODULES)
def test_none_in_place_of_the_object_raises_type_error(module):
    results = outcomes(module)
    assert len(results) > 20
    wrong = [f"{name}: {outcome}" for name, outcome in sorted(results.items()) if not expected(name, outcome)]
    assert not wrong, "\n".join(wrong)
