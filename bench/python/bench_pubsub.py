"""Publish/subscribe throughput from Python beside the same from C++, in one run: samples
per second published by a Python publisher and received by a Python subscription over zpb
(TCP loopback), then bench_pubsub's C++ publisher and subscriber, for the smallest topic
type and the largest one, and the ratio C++ / Python. As in bench_pubsub, at most a window
of samples is in flight, so that the subscriber keeps up and nothing is dropped; each
figure is the median over rounds. Run by hand, with the build's python directory on
PYTHONPATH:

    PYTHONPATH=build/python python3 bench/python/bench_pubsub.py [--messages N] [--cxx build/bin/bench_pubsub]
"""

import argparse
import datetime
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

import pykivcpp
import ModVornif
import ModVorntypes

from load_line import print_load

Vornif = ModVornif.Vornif
WINDOW = 200
ROUNDS = 7
TIMEOUT = datetime.timedelta(seconds=1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fill_guiding(sample):
    sample.setCamera(list(ModVorntypes.Vorntypes.Camera.__members__.values())[1])
    sample.setForce(True)


def fill_network(sample):
    sample.setQuality(True)
    sample.setSim(False)
    for name in dir(sample):
        if name.startswith("get") and name.endswith("_stream"):
            stream = getattr(sample, name)()
            stream.setData_transit(True)
            stream.setValid_packets(1000)
            stream.setInvalid_packets(1)
            stream.setPeriod(0.5)
            getattr(sample, "set" + name[3:])(stream)


class Counter:
    """The subscription's callback: counts, as bench_pubsub's C++ callback does, and wakes the
    publisher only while it waits for the window to open."""

    def __init__(self):
        self.count = 0
        self.waiting = False
        self.changed = threading.Condition()

    def __call__(self, subscriber, event):
        self.count += 1
        if self.waiting:
            with self.changed:
                self.changed.notify_all()

    def wait(self, target, seconds=0.5):
        with self.changed:
            self.waiting = True
            try:
                return self.changed.wait_for(lambda: self.count >= target, seconds)
            finally:
                self.waiting = False


def throughput(publisher, sample, counter, messages):
    before = counter.count
    start = time.perf_counter()
    sent = 0
    while sent < messages:
        if sent - (counter.count - before) >= WINDOW and not counter.wait(before + sent - WINDOW + 1):
            break
        publisher.publish(sample, TIMEOUT)
        sent += 1
    counter.wait(before + sent)
    arrived = counter.count - before
    return arrived / (time.perf_counter() - start), sent - arrived


def measure(cls, fill, messages):
    factory = pykivcpp.QemFactory()
    uri = f"zpb.ps://127.0.0.1:{free_port()}/bench/{cls.__name__}"
    qos = pykivcpp.PsQosList()
    # The publisher binds first: a subscriber that connects to a free port of the ephemeral
    # range can end up connected to itself.
    publisher = cls.staticGetPublisher(factory, uri, qos, {})
    subscriber = cls.staticGetSubscriber(factory, uri, qos, {})
    counter = Counter()
    subscription = cls.staticSubscribeAsync(subscriber, cls.staticGetDataEventFilter(), counter)
    sample = publisher.createDataEntity()
    fill(sample)
    for _ in range(100):
        publisher.publish(sample, TIMEOUT)
        if counter.wait(1, 0.05):
            break
    else:
        raise RuntimeError(f"nothing arrived on {uri}")
    rates, lost = [], 0
    for _ in range(ROUNDS):
        rate, missing = throughput(publisher, sample, counter, messages // ROUNDS)
        rates.append(rate)
        lost += missing
    subscription.close()
    return statistics.median(rates), lost


def measure_cxx(program, messages):
    # bench_pubsub's own ports lie below those the kernel gives connecting sockets; a free port
    # from that range could be taken by one of its subscribers' own ends before it binds there.
    out = subprocess.run([program, "--messages", str(messages), "--pings", "70"], capture_output=True, text=True,
                         check=True).stdout
    rates = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 6 and fields[1] == "zpb":
            rates[fields[0]] = float(fields[2])
    return rates


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--messages", type=int, default=35000)
    here = os.path.dirname(os.path.abspath(ModVornif.__file__))
    parser.add_argument("--cxx", default=os.path.join(here, os.pardir, "bin", "bench_pubsub"))
    args = parser.parse_args()
    print_load("before")

    python = {
        "StartGuidingArgs": measure(Vornif.StartGuidingArgs, fill_guiding, args.messages),
        "VornNetworkPerformanceTel": measure(Vornif.VornNetworkPerformanceTel, fill_network, args.messages),
    }
    cxx = measure_cxx(args.cxx, args.messages)
    print(f"{'type':26} {'Python [1/s]':>14} {'C++ [1/s]':>14} {'C++ / Python':>13} {'lost (Py)':>10}")
    for name, (rate, lost) in python.items():
        print(f"{name:26} {rate:14.0f} {cxx[name]:14.0f} {cxx[name] / rate:12.2f}x {lost:10d}")
    print_load("after")
    return 0


if __name__ == "__main__":
    sys.exit(main())
