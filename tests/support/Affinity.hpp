#pragma once

// The processors a test's process may run on, and binding it to fewer of them, for the tests of
// what the runtime sizes by them.

#include <sched.h>

namespace vorn_test {

inline int usableProcessors() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    return sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
}

// Binds the calling process to the first `wanted` of the processors it may run on; whether it
// could.
inline bool bindToProcessors(int wanted) {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (sched_getaffinity(0, sizeof usable, &usable) != 0) {
        return false;
    }
    cpu_set_t bound;
    CPU_ZERO(&bound);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
        if (CPU_ISSET(cpu, &usable)) {
            CPU_SET(cpu, &bound);
            ++taken;
        }
    }
    return sched_setaffinity(0, sizeof bound, &bound) == 0;
}

} // namespace vorn_test
