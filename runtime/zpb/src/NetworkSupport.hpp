#pragma once

namespace dov::kiv::zpb::detail::runtime {

// What the runtime does for the ends of the process: it keeps ZeroMQ's network support up from
// the first runtime on. (How a forked child ends, and what it does with the parent's runtime
// and entities: util::ProcessEnd, ZpbKiv::madeBeforeFork and ZpbEntityEnd.)

// Keeps one ZeroMQ context for the whole process, never used; set up by the first runtime made.
void holdNetworkSupport();

} // namespace dov::kiv::zpb::detail::runtime
