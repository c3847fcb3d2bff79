#pragma once

// The machine's state around a bench run. Figures taken while other work runs move with that
// work, so every bench prints the one-minute load average and the processors before and after
// itself, and a reader of its figures sees whether they come from a quiet machine or a loaded one.

#include <sched.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

// One line, for example "load before: 0.62 (one-minute average), 8 processors"; a run pinned to
// fewer processors (taskset) also says how many it may use.
inline void printLoad(const char* when) {
    double oneMinute = -1;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &oneMinute) != 1) {
            oneMinute = -1;
        }
        std::fclose(file);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const long allowed = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : online;
    if (oneMinute < 0) {
        std::printf("load %s: unknown (no /proc/loadavg), %ld processors", when, online);
    } else {
        std::printf("load %s: %.2f (one-minute average), %ld processors", when, oneMinute, online);
    }
    if (allowed != online) {
        std::printf(", %ld of them for this run", allowed);
    }
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace bench
