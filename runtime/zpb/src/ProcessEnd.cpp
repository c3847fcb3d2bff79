#include "ProcessEnd.hpp"

#include <zmq.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace dov::kiv::zpb::detail::runtime {
namespace {

// ZeroMQ brings its network support (libpgm's locks) up with the first context of the process
// and down again with the last one. A runtime's context ends on the runtime's own thread, which
// nobody joins when the last owner lets go from a handler, so its end could overlap the start
// of the next runtime's context on another thread. One context, kept for the whole process and
// never used, keeps the network support up from the first runtime on.
std::atomic<void*> networkSupport{nullptr};

std::atomic<unsigned> forks{0};

// The end of a forked child: the static teardown of the libraries would wait for threads of
// the parent that the fork did not copy (ZeroMQ's, log4cplus's), so the child ends here,
// first of its exit handlers, with its standard streams flushed.
void endForkedChild(int status, void*) {
    std::fflush(nullptr);
    _exit(status);
}

void markForkedChild() {
    ++forks;
    on_exit(endForkedChild, nullptr);
}

} // namespace

void holdNetworkSupport() {
    static const bool held = [] {
        networkSupport = zmq_ctx_new();
        return true;
    }();
    (void)held;
}

void watchForks() {
    static const int watching = pthread_atfork(nullptr, nullptr, markForkedChild);
    (void)watching;
}

unsigned forksSeen() {
    return forks.load();
}

} // namespace dov::kiv::zpb::detail::runtime
