"""Calls every method and property of every class of one module through its class, with None
in place of the object and arguments that the other parameters would take, and prints one
line per call: the method's name, a tab, and the name of the exception it raised, marked
"(any object)" for the binding layer's functions that take any object in that place (or
"returned" and what). Run as a program: a call that kills the interpreter ends the output,
and the line "calling NAME" written before each call names it.

    python3 none_as_object.py MODULE [NAME-TO-SKIP ...]
"""

import datetime
import importlib
import inspect
import re
import sys

import pykivcpp
import ModPelkif  # noqa: F401
import ModVornif  # noqa: F401
import ModVorntypes  # noqa: F401
import ModWxsimif  # noqa: F401

# Middleware instances that make data entities, tried in turn for a data class argument.
KIV_URIS = ["zpb.ps://127.0.0.1:1/none", "dds.ps://0/none", "fake.rr://127.0.0.1:1/none"]
FACTORY = pykivcpp.QemFactory()
KIVS = [FACTORY.getKiv(uri) for uri in KIV_URIS]

PLAIN = {
    "str": "text",
    "int": 1,
    "float": 1.5,
    "bool": True,
    "object": object(),
    "datetime.timedelta": datetime.timedelta(milliseconds=1),
}


def resolve(qualified):
    """The class named by a signature's dotted type name."""
    module, *path = qualified.split(".")
    found = importlib.import_module(module)
    for name in path:
        found = getattr(found, name)
    return found


def data_entity(cls):
    for kiv in KIVS:
        try:
            entity = cls.staticCreateDataEntity(kiv)
        except Exception:
            continue
        if entity is not None:
            return entity
    raise LookupError(f"no middleware instance here makes a {cls.__name__}")


def instance_of(cls):
    """An object of a class of the modules, made the way a program makes one."""
    if hasattr(cls, "staticCreateDataEntity"):
        return data_entity(cls)
    if cls.__name__.endswith("DataEventFilter"):
        return getattr(resolve(cls.__module__), cls.__name__[:-len("DataEventFilter")]).staticGetDataEventFilter()
    if hasattr(cls, "__members__"):
        return next(iter(cls.__members__.values()))
    made = {
        pykivcpp.Kiv: lambda: KIVS[0],
        pykivcpp.QemFactory: lambda: FACTORY,
        pykivcpp.Uri: lambda: pykivcpp.Uri("zpb.ps://127.0.0.1:1/none"),
        pykivcpp.PsQoS: lambda: pykivcpp.Deadline(datetime.timedelta(seconds=1)),
        pykivcpp.RrQoS: lambda: pykivcpp.ReplyTime(datetime.timedelta(seconds=1)),
        pykivcpp.SampleInfo: pykivcpp.SampleInfo,
    }
    if cls in made:
        return made[cls]()
    if issubclass(cls, (pykivcpp.PsQosList, pykivcpp.RrQosList)) or cls.__name__.startswith("SharedVector"):
        return cls([])
    raise LookupError(f"no way to make a {cls.__module__}.{cls.__name__} here")


def argument(text):
    """A value that the parameter of the given signature type takes."""
    text = text.strip()
    if text in PLAIN:
        return PLAIN[text]
    if text.startswith("Callable") or text == "function":
        return lambda *args: None
    if text.startswith("dict"):
        return {}
    if text.startswith("set"):
        return set()
    if text.startswith("list"):
        return []
    if text.startswith("slice"):
        return slice(0, 1)
    if text.startswith("Iterable"):
        return []
    return instance_of(resolve(text))


def split_top(text):
    """The comma-separated parts of a parameter list, brackets kept together."""
    parts, depth, current = [], 0, ""
    for c in text:
        if c in "[(":
            depth += 1
        elif c in "])":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += c
    if current.strip():
        parts.append(current)
    return parts


SIGNATURE = re.compile(r"^(?:\d+\. )?\w+\((.*)\)(?: -> .*)?$")


def overloads(function, name):
    """The parameter types of each overload of a bound function, the object's first."""
    lists = []
    for line in (function.__doc__ or "").splitlines():
        match = SIGNATURE.match(line.strip())
        if not match or not line.strip().split("(")[0].endswith(name) or "*args" in match.group(1):
            continue
        lists.append([p.split(":", 1)[1].split("=", 1)[0].strip() for p in split_top(match.group(1))])
    return lists


def returned(function):
    """The type a bound function's signature says it returns."""
    for line in (getattr(function, "__doc__", None) or "").splitlines():
        if " -> " in line:
            return line.rsplit(" -> ", 1)[1].strip()
    return "object"


def calls(cls):
    """(name, callable taking the object, argument lists) of every member of the class."""
    found = []
    for name, member in vars(cls).items():
        kind = type(member).__name__
        if kind == "instancemethod":
            function = getattr(cls, name)
            found.append((name, function, overloads(function, name) or [[cls.__name__]]))
        elif type(member) is property:
            # A property of the instances (the binding layer's static properties belong to
            # the class and take no object).
            if member.fget is not None:
                found.append((name + ".fget", member.fget, overloads(member.fget, "") or [[cls.__name__]]))
            if member.fset is not None:
                # The setter takes what the getter gives.
                found.append((name + ".fset", member.fset, [[cls.__name__, returned(member.fget)]]))
    return found


def classes(module):
    seen, found = set(), []

    def walk(m):
        for value in vars(m).values():
            if inspect.ismodule(value) and value.__name__.startswith(module.__name__) and id(value) not in seen:
                seen.add(id(value))
                walk(value)
            elif inspect.isclass(value) and id(value) not in seen and not issubclass(value, BaseException):
                seen.add(id(value))
                found.append(value)

    walk(module)
    return found


def main(module_name, skipped):
    module = importlib.import_module(module_name)
    for cls in classes(module):
        for name, function, argument_lists in calls(cls):
            for index, types in enumerate(argument_lists):
                label = f"{cls.__module__}.{cls.__qualname__}.{name}#{index}"
                if label in skipped:
                    continue
                # The binding layer's own functions for any object (those of every
                # enumeration) answer in Python's terms.
                generic = " (any object)" if types[0] == "object" else ""
                try:
                    arguments = [argument(t) for t in types[1:]]
                except LookupError as e:
                    print(f"{label}\tno arguments: {e}", flush=True)
                    continue
                print(f"calling {label}", flush=True)
                try:
                    result = function(None, *arguments)
                except Exception as e:
                    print(f"{label}\t{type(e).__name__}{generic}", flush=True)
                else:
                    print(f"{label}\treturned {'NotImplemented' if result is NotImplemented else 'a value'}",
                          flush=True)


if __name__ == "__main__":
    main(sys.argv[1], set(sys.argv[2:]))
