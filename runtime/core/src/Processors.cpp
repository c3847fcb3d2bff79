/*
 * Counts the processors the calling thread may run on, or those online when its affinity cannot be
 * read.
 */
#include <dov/kiv/util/Processors.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace dov::kiv::util {

std::size_t usableProcessors() noexcept {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const long processors =
        sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : sysconf(_SC_NPROCESSORS_ONLN);
    // A failed sysconf answers -1, which becomes 1 here.
    return static_cast<std::size_t>(std::max<long>(1, processors));
}

} // namespace dov::kiv::util
