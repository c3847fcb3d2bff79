"""Python objects that one thread hands to a native call while other threads change them: a
call takes what it needs (a copy) while it holds the interpreter lock and reads nothing of the
caller's objects once it has given the lock up, so that a race on an object is never unsafe
for memory. The sanitizer builds watch these races."""

import sys
import threading
import time

import pytest

import pykivcpp
from conftest import SANITIZER_REPORT, SCHEMES, Vornif, fill, millis, snapshot

# Long enough for many rounds of each race, also in a sanitizer build.
RACE_SECONDS = 1.0
LONG = "x" * 4000


def race(*loops):
    """Runs each loop over and over on a thread of its own for RACE_SECONDS; what a loop raises
    fails the test."""
    stop = threading.Event()
    failures = []

    def run(loop):
        try:
            while not stop.is_set():
                loop()
        except Exception as e:  # the test's result
            failures.append(e)
            stop.set()

    threads = [threading.Thread(target=run, args=(loop,)) for loop in loops]
    # The lock changes hands often, so that Python code runs while native calls do.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for thread in threads:
            thread.start()
        time.sleep(RACE_SECONDS)
    finally:
        stop.set()
        for thread in threads:
            thread.join(60)
        sys.setswitchinterval(interval)
    assert failures == []


def churn(entity):
    """A loop that makes the entity's strings grow and shrink, so that their storage moves."""
    def change():
        entity.setName(LONG)
        entity.setMessage("")
        entity.setName("")
        entity.setMessage(LONG)
    return change


@pytest.fixture(params=SCHEMES)
def tel(topic, request):
    t = topic("TelFunction", request.param)
    t.connect()
    return t


def unless_full(publish):
    """The publish as a loop of the race. A publisher that finds the way full for a second (the
    subscriber falls behind, as it may in a sanitizer build) is no fault here."""
    def attempt():
        try:
            publish()
        except pykivcpp.TimeoutException:
            pass
    return attempt


def publishing(t, sample=None):
    """A loop that publishes the sample (a sample of its own by default)."""
    sample = sample or t.sample()
    return unless_full(lambda: t.publisher.publish(sample, millis(1000)))


def test_a_sample_published_by_two_threads_while_a_third_changes_it(tel):
    sample = tel.sample()
    race(publishing(tel, sample), publishing(tel, sample), churn(sample), lambda: tel.subscriber.read(0))


# Each string member of a refilled sample is "<member> ü<seed>" of one of these seeds.
SEEDS = (0, LONG)
REFILLED = ["TelFunction", "VornStatusTel", "VornPerformanceControl"]


def assert_whole(values):
    """Fails on a string member that is no value ever set: part of one and part of another."""
    for member, value in values.items():
        if isinstance(value, dict):
            assert_whole(value)
        elif isinstance(value, str):
            assert value in {f"{member} ü{seed}" for seed in SEEDS}, f"{member} arrived torn"


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("name", REFILLED)
def test_samples_published_every_way_while_another_thread_refills_them_arrive_whole(topic, name, scheme):
    # Strings, nested structures and arrays are replaced while the publishes take the sample.
    t = topic(name, scheme)
    t.connect()
    sample = t.sample()
    arrived = []

    def refill():
        for seed in SEEDS:
            fill(sample, t.struct, seed)

    def read():
        for received in t.subscriber.read(0):
            assert_whole(snapshot(received, t.struct))
            arrived.append(True)

    publishes = [lambda: t.publisher.publish(sample, millis(1000)),
                 lambda: t.publisher.publishWithTimestamp(time.time(), sample, millis(1000))]
    if scheme == "zpb.ps":
        instance = t.publisher.createInstancePublisher(t.sample())
        publishes.append(lambda: instance.publish(sample, millis(1000)))
    race(*[unless_full(publish) for publish in publishes], refill, read)
    assert arrived


def test_a_filter_changed_while_another_thread_reads_or_subscribes_with_it(tel):
    everything = tel.cls.staticGetDataEventFilter()

    def change():
        # Each instance goes when the next takes its place.
        everything.setInstance(tel.sample())
        everything.events = {pykivcpp.InstanceEvent.UPDATE}
        everything.instance.setName(LONG)
        everything.setInstance(None)
        everything.events = set()

    def subscribe():
        tel.cls.staticSubscribeAsync(tel.subscriber, everything, lambda subscriber, event: None).close()

    race(lambda: tel.subscriber.readDataEvents(everything, 0, millis(20)), subscribe, change, publishing(tel))


# zpb only: the DDS binding refuses instances of a type without key members before it reads
# the key (no vornif type has any).
def test_a_key_or_value_changed_while_another_thread_reads_or_publishes_with_it(topic):
    tel = topic("TelFunction")
    tel.connect()
    key, value = tel.sample(), tel.sample()

    def read_value():
        if tel.subscriber.readInstanceValue(key, value):
            value.getName()

    def loan():
        lent = tel.subscriber.loanedReadInstance(key)
        if lent is not None:
            lent.close()

    race(lambda: tel.subscriber.readInstance(key), loan, read_value,
         lambda: tel.publisher.createInstancePublisher(key).close(), churn(key), churn(value), publishing(tel))


def test_a_command_argument_changed_while_another_thread_calls_with_it(serve):
    class Servant:
        def SetSwitchBlock(self, args):
            name = args.getBlockName()
            return "torn" if len(set(name)) > 1 else name[:1]

    service = serve(Servant())
    sync, asynchronous = service.sync_client(), service.async_client()
    args = Vornif.BlockArgs.staticCreateDataEntity(service.kiv)
    args.setBlockName("")
    args.setValues(pykivcpp.SharedVectorUInt32([1, 2, 3, 4, 5]))

    def change():
        args.setBlockName("a" * 4000)
        args.setBlockName("b" * 4000)

    def call(send):
        # The argument goes as it was at one moment, never half of one value and half another.
        def checked():
            assert send() != "torn", "the servant received a torn argument"
        return checked

    race(call(lambda: sync.SetSwitchBlock(args)), call(lambda: asynchronous.SetSwitchBlock(args).get()), change)


def test_the_copies_keep_the_members_not_set_so_that_zpb_still_refuses_them(topic, serve):
    # A zpb entity's clone() marks every member set: a copy made so would let an incomplete
    # sample or argument through.
    t = topic("TelFunction")
    with pytest.raises(pykivcpp.KivException, match="incomplete"):
        t.publisher.publish(t.publisher.createDataEntity(), millis(1000))

    class Servant:
        def SetSwitchBlock(self, args):
            return "served"

    service = serve(Servant())
    args = Vornif.BlockArgs.staticCreateDataEntity(service.kiv)
    for client in (service.sync_client(), service.async_client()):
        with pytest.raises(pykivcpp.KivException, match="incomplete"):
            reply = client.SetSwitchBlock(args)
            if not isinstance(reply, str):
                reply.get()
