"""Request/reply cost from Python beside the same from C++, in one run: the synchronous Ping
round trip (p50, p99) and the throughput of pipelined asynchronous Pings, each between a
Python client and a Python servant over TCP loopback, and bench_rr's C++ client and servant,
in alternating rounds (median of the rounds). Run by hand, with the build's python directory
on PYTHONPATH:

    PYTHONPATH=build/python python3 bench/python/bench_rr.py [ROUND_TRIPS [PIPELINED]] [--cxx build/bin/bench_rr]
"""

import argparse
import collections
import concurrent.futures
import datetime
import os
import socket
import statistics
import subprocess
import sys
import time

import pykivcpp
import ModVornif

from load_line import print_load

VornCmds = ModVornif.Vornif.VornCmds
WINDOW = 100
ROUNDS = 5


class PingServant:
    def Ping(self):
        return "Ping!"


class AsyncPingServant:
    def Ping(self):
        future = concurrent.futures.Future()
        future.set_result("Ping!")
        return future


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(factory, servant, asynchronous):
    endpoint = f"zpb.rr://127.0.0.1:{free_port()}"
    server = factory.getServer(endpoint, {})
    module = VornCmds.VornCmdsAsyncService if asynchronous else VornCmds.VornCmdsSyncService
    module.registerService(server, "VornCmds", servant)
    return server, endpoint + "/VornCmds"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


class PythonSide:
    """A Python client and servant of each form, set up once and measured round by round."""

    def __init__(self):
        self.factory = pykivcpp.QemFactory()
        qos = pykivcpp.RrQosList()
        qos.append(pykivcpp.ReplyTime(datetime.timedelta(seconds=5)))
        self.server, uri = serve(self.factory, PingServant(), False)
        self.client = VornCmds.VornCmdsSync.staticGetClient(self.factory, uri, qos, {})
        for _ in range(200):
            self.client.Ping()
        self.async_server, async_uri = serve(self.factory, AsyncPingServant(), True)
        self.async_client = VornCmds.VornCmdsAsync.staticGetClient(self.factory, async_uri, qos, {})
        self.async_client.Ping().get()

    def measure(self, round_trips, pipelined):
        micros = []
        for _ in range(round_trips):
            start = time.perf_counter()
            self.client.Ping()
            micros.append((time.perf_counter() - start) * 1e6)
        # The same window of calls in flight as bench_rr keeps.
        in_flight = collections.deque()
        start = time.perf_counter()
        for _ in range(pipelined):
            if len(in_flight) == WINDOW:
                in_flight.popleft().get()
            in_flight.append(self.async_client.Ping())
        while in_flight:
            in_flight.popleft().get()
        rate = pipelined / (time.perf_counter() - start)
        return percentile(micros, 0.5), percentile(micros, 0.99), rate


def measure_cxx(program, round_trips, pipelined):
    out = subprocess.run([program, str(round_trips), str(pipelined)], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        if line.startswith("VornCmds Ping (zpb)"):
            p50, p99, rate = line.split()[-3:]
            return float(p50), float(p99), float(rate)
    raise RuntimeError("bench_rr printed no result:\n" + out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("round_trips", nargs="?", type=int, default=5000)
    parser.add_argument("pipelined", nargs="?", type=int, default=20000)
    here = os.path.dirname(os.path.abspath(ModVornif.__file__))
    parser.add_argument("--cxx", default=os.path.join(here, os.pardir, "bin", "bench_rr"))
    args = parser.parse_args()
    print_load("before")

    # Python and C++ take turns, so that a change of the machine's load falls on both alike;
    # each figure is the median of its rounds.
    side = PythonSide()
    python_rounds, cxx_rounds = [], []
    for _ in range(ROUNDS):
        python_rounds.append(side.measure(args.round_trips // ROUNDS, args.pipelined // ROUNDS))
        cxx_rounds.append(measure_cxx(args.cxx, args.round_trips // ROUNDS, args.pipelined // ROUNDS))
    python = [statistics.median(figures) for figures in zip(*python_rounds)]
    cxx = [statistics.median(figures) for figures in zip(*cxx_rounds)]
    print(f"{'':28} {'p50 [us]':>12} {'p99 [us]':>12} {'pipelined [1/s]':>16}")
    print(f"{'VornCmds Ping (Python)':28} {python[0]:12.1f} {python[1]:12.1f} {python[2]:16.0f}")
    print(f"{'VornCmds Ping (C++)':28} {cxx[0]:12.1f} {cxx[1]:12.1f} {cxx[2]:16.0f}")
    print(f"{'ratio Python / C++':28} {python[0] / cxx[0]:12.2f} {python[1] / cxx[1]:12.2f} {cxx[2] / python[2]:16.2f}")
    print_load("after")
    return 0


if __name__ == "__main__":
    sys.exit(main())
