#include "NetworkSupport.hpp"

#include <zmq.h>

#include <atomic>

namespace dov::kiv::zpb::detail::runtime {
namespace {

// ZeroMQ brings its network support (libpgm's locks) up with the first context of the process
// and down again with the last one. A runtime's context ends on the runtime's own thread, which
// nobody joins when the last owner lets go from a handler, so its end could overlap the start
// of the next runtime's context on another thread. One context, kept for the whole process and
// never used, keeps the network support up from the first runtime on.
std::atomic<void*> networkSupport{nullptr};

} // namespace

void holdNetworkSupport() {
    static const bool held = [] {
        networkSupport = zmq_ctx_new();
        return true;
    }();
    (void)held;
}

} // namespace dov::kiv::zpb::detail::runtime
