#pragma once

#include <cstddef>

namespace dov::kiv::util {

// How many processors the calling process may run on: those of its affinity, which a
// container, a cgroup's cpuset or taskset may make fewer than the machine's; the machine's
// online processors where the affinity cannot be read, and at least one.
std::size_t usableProcessors() noexcept;

} // namespace dov::kiv::util
