#pragma once

namespace dov::kiv::zpb::detail::runtime {

// What the runtime does for the ends of the process: it keeps ZeroMQ's network support up from
// the first runtime on, and makes a forked child end without waiting for the parent's threads.
// Both are set up once per process, by the first runtime made.

// Keeps one ZeroMQ context for the whole process, never used.
void holdNetworkSupport();

// Sets up the end of every forked child that this process will make.
void watchForks();

// Forks seen by this process as a child. A runtime made before the latest one is the parent's:
// its threads did not come along, and neither its threads nor its context can be ended here.
unsigned forksSeen();

} // namespace dov::kiv::zpb::detail::runtime
