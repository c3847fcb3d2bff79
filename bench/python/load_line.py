"""The machine's state around a bench run, as the C++ benches print it: the one-minute load
average and the processors, before and after the run, so that a reader of the figures sees
whether they come from a quiet machine or a loaded one."""

import os


def print_load(when):
    try:
        with open("/proc/loadavg") as loadavg:
            load = f"{float(loadavg.read().split()[0]):.2f} (one-minute average)"
    except (OSError, ValueError, IndexError):
        load = "unknown (no /proc/loadavg)"
    online = os.cpu_count()
    line = f"load {when}: {load}, {online} processors"
    allowed = len(os.sched_getaffinity(0))
    if allowed != online:
        line += f", {allowed} of them for this run"
    print(line, flush=True)
