"""The class families of the topic types, checked against the interface description: every
topic type has the same eight classes, the accessors its members call for, and the family's
common methods, each with its docstring."""

import inspect

import pytest

from conftest import FAMILY_ROLES, MODULE_TOPICS, TOPICS, Kind, Vornif, interface_module

COMMON = [("clone", "Create clone of this instance"),
          ("cloneKey", "Create clone of this instance, only key fields are copied"),
          ("keyEquals", "Test equality of key with another instance and return boolean result"),
          ("hasKey", "Check whether entity has a key"),
          ("_internalReadDa", "read instance value trough DataAccess client"),
          ("_internalWriteDa", "write instance value trough DataAccess client")]
STATICS = [("staticGetSubscriber", "Factory method, returning new instance of the Subscriber"),
           ("staticGetPublisher", "Factory method, returning new instance of the Publisher"),
           ("staticGetMrvSubscriber", "Factory method, returning new instance of the MrvSubscriber"),
           ("staticGetDataEventFilter", "Factory method, returning new instance of DataEventFilter"),
           ("staticCreateDataEntity", "Create new instance of the DataEntity"),
           ("staticCreateDataEntityDa", "Create new instance of the DataEntity trough DataAccess client"),
           ("staticMakeVector", "Return new empty vector container for DataEntity"),
           ("staticSubscribe", "Subscribe to events to be polled"),
           ("staticSubscribeAsync", "Subscribe to events asynchronously"),
           ("staticSubscribeAsyncNotifier", "Subscribe to new data events asynchronously")]
COMPANIONS = {
    "InstancePublisher": [("createDataEntity", "Create new {} instance"),
                          ("close", "Close this instance of the publisher"),
                          ("publish", "Publish data instance or raise TimeoutException on timeout"),
                          ("publishWithTimestamp", "Publish data instance with user supplied timestamp or raise "
                                                   "TimeoutException on timeout"),
                          ("getKiv", "Return reference to the corresponding KIV instance")],
    "Publisher": [("createInstancePublisher", "Create new instance of the Instance Publisher for {}")],
    "DataEvent": [("hasValidData", "Return indication whether event instance holds valid data"),
                  ("getInstanceState", "Return instance state"), ("getInstanceEvent", "Return instance event"),
                  ("getData", "Return data instance"), ("getSourceTimestamp", "Return sample timestamp"),
                  ("data", "Data property"), ("event", "Event property"), ("state", "State property"),
                  ("sourceTimestamp", "SourceTimestamp property")],
    "DataEventFilter": [("setInstance", "Set filter instance"), ("setInstanceState", "Set filter instance state"),
                        ("setInstanceEvents", "Set filter instance events"),
                        ("getInstance", "Return filter instance"),
                        ("getInstanceState", "Return filter instance state"),
                        ("getInstanceEvents", "Return Filter instance events"),
                        ("instance", "Topic instance property"), ("state", "Instance state property"),
                        ("events", "Instance events property")],
    "LoanedDataEntity": [("getData", "Return loaned data entity"), ("close", "Close and shutdown this instance")],
    "Subscriber": [("close", None), ("createDataEntity", "Create new data entity"),
                   ("read", "read up to given number of samples, 0 = read all"), ("readInstance", "read instance"),
                   ("readInstanceValue", "read instance value"), ("loanedRead", "loaned read"),
                   ("loanedReadInstance", "loaned read instance"), ("readDataEvents", "read data events"),
                   ("poll", "synchronous poll for events")],
    "MrvSubscriber": [("close", "close MRV subscriber and release all resources"),
                      ("readMostRecent", "read most recent values")],
}


def own_names(cls):
    """The attributes a class defines itself, in the order they were registered."""
    return [n for n in vars(cls) if not n.startswith("__") and n != "_pybind11_conduit_v1_"]


def documented(cls, name):
    """The docstring of a method or property without pybind11's signature lines."""
    attr = vars(cls)[name]
    attr = getattr(attr, "__func__", attr)
    doc = attr.__doc__ or ""
    lines = [line for line in doc.strip().splitlines()
             if line.strip() and not line.startswith(name + "(") and "Overloaded function" not in line
             and not line[:2].rstrip(".").isdigit()]
    return lines[0].strip() if lines else None


def accessors(struct):
    names = []
    for m in struct.members:
        if m.kind is Kind.STRUCT_ARRAY:
            continue
        names += [(m.getter, f"Return {m.name}"), (m.setter, f"Set {m.name}")]
        if m.kind is Kind.BASIC_ARRAY:
            names += [(m.swap, f"Swap {m.name}"), (m.getter + "Shape", "Return dimensions of the array")]
    return names


def test_every_structure_of_the_interface_is_a_topic_of_the_module():
    assert [s.name for s in TOPICS] == [
        "StartGuidingArgs", "BlockArgs", "ApplyParamsArgs", "InjectDisturbanceArgs", "RecordTelemArgs",
        "TelFunction", "AOFunction", "VornStatusTel", "VornPerformanceTel", "VornPerformanceControl",
        "NetworkStreamStats", "VornNetworkPerformanceTel"]


@pytest.mark.parametrize("struct", MODULE_TOPICS, ids=lambda s: s.name)
def test_family_classes_are_registered_together_in_order(struct):
    module = interface_module(struct.package)
    names = list(vars(module))
    first = names.index(struct.name)
    assert names[first:first + 8] == [struct.name + role for role in FAMILY_ROLES]
    publisher = getattr(module, struct.name + "Publisher")
    assert publisher.__mro__[1] is getattr(module, struct.name + "InstancePublisher")
    for role in FAMILY_ROLES:
        cls = getattr(module, struct.name + role)
        assert cls.__doc__ is None
        with pytest.raises(TypeError):
            cls()
        if role != "Publisher":
            assert cls.__mro__[1].__name__ == "pybind11_object"


@pytest.mark.parametrize("struct", MODULE_TOPICS, ids=lambda s: s.name)
def test_data_class_methods_follow_the_description(struct):
    cls = getattr(interface_module(struct.package), struct.name)
    expected = accessors(struct) + COMMON + STATICS
    assert own_names(cls) == [name for name, _ in expected]
    assert [documented(cls, name) for name in own_names(cls)] == [doc for _, doc in expected]
    for name, _ in STATICS:
        assert isinstance(inspect.getattr_static(cls, name), staticmethod)
    for m in struct.members_of(Kind.BASIC_ARRAY):
        assert getattr(cls, m.getter + "Shape")() == (m.dimension,)


@pytest.mark.parametrize("struct", MODULE_TOPICS, ids=lambda s: s.name)
@pytest.mark.parametrize("role", list(COMPANIONS))
def test_companion_classes_carry_the_family_methods(struct, role):
    cls = getattr(interface_module(struct.package), struct.name + role)
    assert own_names(cls) == [name for name, _ in COMPANIONS[role]]
    assert [documented(cls, name) for name in own_names(cls)] == [
        doc.format(struct.name) if doc else None for _, doc in COMPANIONS[role]]


def test_nested_families_are_distinct_classes():
    assert not issubclass(Vornif.AOFunction, Vornif.TelFunction)
    assert {m for m in dir(Vornif.TelFunction) if m.startswith(("get", "set"))} < set(dir(Vornif.AOFunction))
    assert Vornif.VornPerformanceControl.getGp_centering_gp1Shape() == (2,)
    assert [n for s in TOPICS for n in own_names(getattr(Vornif, s.name)) if n.endswith("Shape")] == [
        "getValuesShape", "getGp_centering_gp1Shape", "getGp_centering_gp2Shape", "getGp_centering_gp3Shape",
        "getMs_fsShape", "getU4_fsShape", "getU5_fsShape", "getU5_actShape"]
