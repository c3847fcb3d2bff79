"""The module tree of ModVornif, its import failures, its enumerations and the exception
bridge of VornException in both directions."""

import os
import subprocess
import sys
import textwrap

import pytest

import pykivcpp
import ModVornif
from conftest import Vornif

VornCmds = Vornif.VornCmds


def test_module_tree_and_docstrings():
    assert ModVornif.__doc__ is None
    assert Vornif.__doc__ == "Submodule"
    assert Vornif.__name__ == "ModVornif.Vornif"
    assert VornCmds.__doc__ == "Submodule for VornCmds"
    assert {
        "VornCmdsSync": "Submodule for vorncmdsSync",
        "VornCmdsAsync": "Submodule for vorncmdsAsync",
        "VornCmdsSyncService": "Sync service implementation for vorncmdsSync",
        "VornCmdsAsyncService": "Async service implementation for vorncmdsSync",
    } == {name: getattr(VornCmds, name).__doc__ for name in
          ("VornCmdsSync", "VornCmdsAsync", "VornCmdsSyncService", "VornCmdsAsyncService")}


def test_client_classes_carry_their_commands_and_cannot_be_made_directly():
    for cls in (VornCmds.VornCmdsSync.VornCmdsSync, VornCmds.VornCmdsAsync.VornCmdsAsync):
        assert issubclass(cls, pykivcpp.ClientRrEntityBaseDelegate)
        assert cls.Ping.__doc__.strip().endswith("Ping")
        with pytest.raises(TypeError):
            cls()
    sync = VornCmds.VornCmdsSync.VornCmdsSync
    assert "float" in sync.StopDisturbanceInjection.__doc__
    assert "str" in sync.GetConfig.__doc__
    overloads = VornCmds.VornCmdsSync.staticGetClient.__doc__
    assert overloads.index("Uri") < overloads.index("uri: str") if "uri: str" in overloads else True


@pytest.mark.parametrize("enum, members", [
    ("DisturbanceInjectionInterface", ["DIST_ALL", "DIST_TT_IN", "DIST_TT_OUT", "DIST_MODAL_IN", "DIST_M4"]),
    ("TelemExtractionInterface", ["TELEM_ALL", "TELEM_TT_IN", "TELEM_TT_OUT", "TELEM_MODAL_IN", "TELEM_MODAL_OUT",
                                  "TELEM_M4"]),
])
def test_enumerations_are_exported_with_their_values(enum, members):
    cls = getattr(Vornif, enum)
    assert list(cls.__members__) == members
    for value, name in enumerate(members):
        assert getattr(Vornif, name) is getattr(cls, name)
        assert int(getattr(Vornif, name)) == value
        assert getattr(Vornif, name) == value
    assert (getattr(cls, members[0]) == None) is False  # noqa: E711
    with pytest.raises(TypeError):
        getattr(cls, members[0]) < getattr(cls, members[1])


def run_python(code, path):
    env = dict(os.environ, PYTHONPATH=path)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=60)


def test_import_fails_with_its_cause_when_a_dependency_is_missing(tmp_path):
    built = os.path.dirname(ModVornif.__file__)
    for module in (pykivcpp, __import__("ModVorntypes"), ModVornif):
        os.symlink(module.__file__, tmp_path / os.path.basename(module.__file__))
    result = run_python("""
        import sys
        try:
            import ModVornif
        except ImportError as e:
            print(type(e).__name__, e, type(e.__cause__).__name__, e.__cause__.name)
        print(sorted(m for m in ("pykivcpp", "ModVorntypes", "ModPelkif") if m in sys.modules))
    """, str(tmp_path))
    assert result.stdout.splitlines() == [
        "ImportError initialization failed ModuleNotFoundError ModPelkif",
        "['ModVorntypes', 'pykivcpp']",
    ], result.stderr
    assert built


def test_vorn_exception_class():
    cls = Vornif.VornException
    assert cls.__name__ == "VornException"
    assert cls.__module__ == "ModVornif.Vornif"
    assert issubclass(cls, pykivcpp.KivException)


def factory_case(args):
    holder = Vornif.VornException._cpp_exception_factory(args)
    assert isinstance(holder, pykivcpp.KivPythonExceptionObjectPtr)
    return holder


@pytest.mark.parametrize("args, message", [
    (["the desc"], None),
    (("first", "second"), None),
    ([], None),
    ([42], "cpp_exception_factory for VornExceptionExc cast fail: "),
    (42, "cpp_exception_factory for VornExceptionExc general fail: "),
])
def test_exception_factory_reports_what_it_cannot_read(capfd, args, message):
    factory_case(args)
    err = capfd.readouterr().err
    if message is None:
        assert err == ""
    else:
        assert err.startswith(message)


def test_exception_factory_takes_the_first_argument_from_the_callers_list():
    args = ["only"]
    factory_case(args)
    assert args == []
    pair = ("first", "second")
    factory_case(pair)
    assert pair == ("first", "second")


def test_new_instance_makes_distinct_subclasses_that_keep_the_description_of_their_time(serve):
    class Servant:
        desc = "one"

        def Ping(self):
            raise Vornif.VornException(self.desc)

    implementation = Servant()
    client = serve(implementation).sync_client()
    with pytest.raises(Vornif.VornException):
        client.Ping()
    first = Vornif.VornException._new_instance()
    implementation.desc = "two"
    with pytest.raises(Vornif.VornException):
        client.Ping()
    second = Vornif.VornException._new_instance()
    assert first is not second
    assert issubclass(first, Vornif.VornException) and issubclass(second, Vornif.VornException)
    assert first.__name__ == second.__name__ == "VornException"
    assert (first.getDesc(), second.getDesc()) == ("one", "two")
    # Finalising instances of either class changes nothing, and the classes stay usable.
    for cls in (first, second, Vornif.VornException):
        cls("x")
    assert (first.getDesc(), second.getDesc(), Vornif.VornException.getDesc()) == ("one", "two", "two")
    assert issubclass(first._new_instance(), first)


def test_native_vorn_exception_reaches_python_with_its_description(serve):
    class Servant:
        def GetConfig(self, key):
            raise Vornif.VornException("no key " + key)

    client = serve(Servant()).sync_client()
    for key in ("a", "b"):
        with pytest.raises(Vornif.VornException) as raised:
            client.GetConfig(key)
        assert str(raised.value) == "::vornif::VornException"
        assert raised.value.getDesc() == Vornif.VornException.getDesc() == "no key " + key


def test_none_where_a_native_object_is_needed_is_a_type_error(serve):
    factory = pykivcpp.QemFactory()
    with pytest.raises(TypeError, match="None"):
        VornCmds.VornCmdsSyncService.registerService(None, "VornCmds", object())
    with pytest.raises(TypeError, match="None"):
        VornCmds.VornCmdsSync.staticGetClient(None, "zpb.rr://127.0.0.1:1/VornCmds", pykivcpp.RrQosList(), {})
    with pytest.raises(TypeError, match="None"):
        VornCmds.VornCmdsAsync.staticGetClient(factory, "zpb.rr://127.0.0.1:1/VornCmds", None, {})
    with pytest.raises(TypeError, match="None"):
        Vornif.StartGuidingArgs.staticCreateDataEntity(None)
    client = serve(object()).sync_client()
    with pytest.raises(TypeError, match="None"):
        client.registerConnectionListener(None)
