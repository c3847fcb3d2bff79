"""The module trees of ModVornif, ModPelkif and ModWxsimif, their import failures, the
enumerations of ModVornif and the exception bridges of the interface exceptions in both
directions."""

import os
import re
import subprocess
import sys
import textwrap
import types

import pytest

import pykivcpp
import ModPelkif
import ModVornif
import ModVorntypes
import ModWxsimif
from conftest import Pelkif, Vornif, Wxsimif, check_child_output

VornCmds = Vornif.VornCmds

# module, interface submodule, command interface, interface exception
MODULES = [
    (ModVornif, "Vornif", "VornCmds", "VornException"),
    (ModPelkif, "Pelkif", "PelkCmds", "PelkException"),
    (ModWxsimif, "Wxsimif", "WxSimCmds", "WxSimException"),
]


@pytest.mark.parametrize("module, name, interface, exception", MODULES)
def test_module_tree_and_docstrings(module, name, interface, exception):
    assert module.__doc__ is None
    sub = getattr(module, name)
    assert sub.__doc__ == "Submodule"
    assert sub.__name__ == module.__name__ + "." + name
    cmds = getattr(sub, interface)
    assert cmds.__doc__ == "Submodule for " + interface
    assert sys.modules[cmds.__name__] is cmds
    low = interface.lower()
    assert {
        interface + "Sync": f"Submodule for {low}Sync",
        interface + "Async": f"Submodule for {low}Async",
        interface + "SyncService": f"Sync service implementation for {low}Sync",
        interface + "AsyncService": f"Async service implementation for {low}Sync",
    } == {n: getattr(cmds, n).__doc__ for n in
          (interface + "Sync", interface + "Async", interface + "SyncService", interface + "AsyncService")}
    cls = getattr(sub, exception)
    assert (cls.__name__, cls.__module__) == (exception, sub.__name__)
    assert issubclass(cls, pykivcpp.KivException)


@pytest.mark.parametrize("sub, topic, exception, interface", [
    (Pelkif, "VornOutputData", "PelkException", "PelkCmds"),
    (Wxsimif, "DisturbanceParam", "WxSimException", "WxSimCmds"),
])
def test_the_interface_submodule_holds_the_topic_family_the_exception_and_the_commands(sub, topic, exception,
                                                                                       interface):
    roles = ["", "InstancePublisher", "Publisher", "DataEvent", "DataEventFilter", "LoanedDataEntity", "Subscriber",
             "MrvSubscriber"]
    assert [n for n in vars(sub) if not n.startswith("__")] == [topic + r for r in roles] + [exception, interface]


@pytest.mark.parametrize("module, name, interface, exception", MODULES)
def test_client_classes_cannot_be_made_directly(module, name, interface, exception):
    cmds = getattr(getattr(module, name), interface)
    for form in ("Sync", "Async"):
        cls = getattr(getattr(cmds, interface + form), interface + form)
        assert issubclass(cls, pykivcpp.ClientRrEntityBaseDelegate)
        with pytest.raises(TypeError):
            cls()


def test_vorn_client_signatures():
    sync = VornCmds.VornCmdsSync.VornCmdsSync
    assert sync.Ping.__doc__.strip().endswith("Ping")
    assert "float" in sync.StopDisturbanceInjection.__doc__
    assert "str" in sync.GetConfig.__doc__
    overloads = VornCmds.VornCmdsSync.staticGetClient.__doc__
    assert overloads.index("Uri") < overloads.index("uri: str") if "uri: str" in overloads else True


# What a signature shows of a type that no Python class stands for: its C++ name.
CPP_NAME = re.compile(r"\b(std|dov|vornif|vorntypes|pelkif|wxsimif|network|boost|generated)::")


def documented(module):
    """(dotted name, docstring) of the module, its submodules, classes and their functions."""
    seen, found = set(), []

    def walk(obj, path):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        if isinstance(obj.__doc__, str):
            found.append((path, obj.__doc__))
        if isinstance(obj, (types.ModuleType, type)):
            for name, value in vars(obj).items():
                if isinstance(value, (staticmethod, classmethod)):
                    value = value.__func__
                inside = not isinstance(value, types.ModuleType) or value.__name__.startswith(module.__name__ + ".")
                if inside and (callable(value) or isinstance(value, types.ModuleType)):
                    walk(value, path + "." + name)

    walk(module, module.__name__)
    return found


@pytest.mark.parametrize("module", [pykivcpp, ModVorntypes, ModVornif, ModPelkif, ModWxsimif],
                         ids=lambda m: m.__name__)
def test_signatures_name_python_classes(module):
    named = [(path, line.strip()) for path, doc in documented(module) for line in doc.splitlines()
             if CPP_NAME.search(line)]
    assert named == []


def test_a_client_lookup_names_the_qos_list_and_the_client_class():
    doc = VornCmds.VornCmdsSync.staticGetClient.__doc__
    assert "pykivcpp.RrQosList" in doc
    assert "-> ModVornif.Vornif.VornCmds.VornCmdsSync.VornCmdsSync" in doc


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
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                            timeout=60)
    check_child_output(result.stderr)
    return result


# module to import, the modules beside it, what the import reports
IMPORTS = [
    ("ModVornif", ["pykivcpp", "ModVorntypes"],
     ["ImportError initialization failed ModuleNotFoundError ModPelkif", "['ModVorntypes', 'pykivcpp']"]),
    ("ModPelkif", ["pykivcpp"],
     ["ImportError initialization failed ModuleNotFoundError ModVorntypes", "['pykivcpp']"]),
    ("ModPelkif", ["ModVorntypes"],
     ["ImportError initialization failed ModuleNotFoundError pykivcpp", "[]"]),
    ("ModWxsimif", ["pykivcpp"], ["imported", "['ModWxsimif', 'pykivcpp']"]),
    ("ModWxsimif", [], ["ImportError initialization failed ModuleNotFoundError pykivcpp", "[]"]),
]


@pytest.mark.parametrize("name, beside, report", IMPORTS)
def test_import_fails_with_its_cause_when_a_dependency_is_missing(tmp_path, name, beside, report):
    for module in [name] + beside:
        path = __import__(module).__file__
        os.symlink(path, tmp_path / os.path.basename(path))
    result = run_python(f"""
        import sys
        try:
            import {name}
            print("imported")
        except ImportError as e:
            print(type(e).__name__, e, type(e.__cause__).__name__, e.__cause__.name)
        print(sorted(m for m in ("pykivcpp", "ModVorntypes", "ModPelkif", "ModWxsimif") if m in sys.modules))
    """, str(tmp_path))
    assert result.stdout.splitlines() == report, result.stderr


def test_only_exceptions_with_a_code_report_one():
    assert not hasattr(Vornif.VornException, "getCode")
    for cls in (Pelkif.PelkException, Wxsimif.WxSimException):
        assert cls.getCode.__doc__.strip().endswith("Return value of code")


def factory_case(cls, args):
    holder = cls._cpp_exception_factory(args)
    assert isinstance(holder, pykivcpp.KivPythonExceptionObjectPtr)
    return holder


EXCEPTIONS = [Vornif.VornException, Pelkif.PelkException, Wxsimif.WxSimException]


@pytest.mark.parametrize("cls", EXCEPTIONS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("args, message", [
    (["the desc"], None),
    (("first", 2), None),
    ([], None),
    ([42], "cast fail: "),
    (42, "general fail: "),
])
def test_exception_factory_reports_what_it_cannot_read(capfd, cls, args, message):
    factory_case(cls, list(args) if isinstance(args, list) else args)
    err = capfd.readouterr().err
    if message is None:
        assert err == ""
    else:
        assert err.startswith(f"cpp_exception_factory for {cls.__name__}Exc {message}")


@pytest.mark.parametrize("cls, taken", [(Vornif.VornException, 1), (Pelkif.PelkException, 2),
                                        (Wxsimif.WxSimException, 2)], ids=lambda c: getattr(c, "__name__", ""))
def test_exception_factory_takes_its_arguments_from_the_callers_list(cls, taken):
    args = ["desc", 3, "rest"]
    factory_case(cls, args)
    assert args == ["desc", 3, "rest"][taken:]
    triple = ("first", 2, "third")
    factory_case(cls, triple)
    assert triple == ("first", 2, "third")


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
        assert raised.value.args == ("::vornif::VornException",)
        assert str(raised.value) == raised.value.getDesc() == Vornif.VornException.getDesc() == "no key " + key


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


def test_a_caught_vorn_exception_keeps_its_description(serve):
    class Servant:
        def GetConfig(self, key):
            raise Vornif.VornException("no key " + key)

    client = serve(Servant()).sync_client()
    caught = []
    for key in ("a", "b"):
        with pytest.raises(Vornif.VornException) as raised:
            client.GetConfig(key)
        caught.append(raised.value)
    assert [e.getDesc() for e in caught] == ["no key a", "no key b"]
    assert Vornif.VornException.getDesc() == "no key b"
