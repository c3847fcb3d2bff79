#include <dov/kiv/util/ProcessEnd.hpp>

#include "EndGate.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace dov::kiv::util {
namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: threads knock at it while the exit handlers run.
detail::EndGate<ProcessEnd>& works() noexcept {
    static auto* gate = new detail::EndGate<ProcessEnd>;
    return *gate;
}

std::atomic<Clock::rep> waitDeadlineTicks{Clock::time_point::max().time_since_epoch().count()};

std::atomic<unsigned> forksSeen{0};

// The end of a forked child: the static teardown of the libraries would join and wait for
// threads of the parent that the fork did not copy (log4cplus's, ZeroMQ's, Fast DDS's), so the
// child ends here, first of its exit handlers, with its standard streams flushed.
void endForkedChild(int status, void*) {
    std::fflush(nullptr);
    _exit(status);
}

void forked() {
    ++forksSeen;
    works().forked();
    on_exit(endForkedChild, nullptr);
}

// From the library's load on, before any entity exists.
[[maybe_unused]] const int forksWatched = pthread_atfork(nullptr, nullptr, forked);

extern "C" void endAtExit() {
    if (works().closed()) {
        return;
    }
    waitDeadlineTicks = (Clock::now() + ProcessEnd::patience / 2).time_since_epoch().count();
    works().close(ProcessEnd::patience);
}

} // namespace

void ProcessEnd::arm() {
    std::atexit(endAtExit);
}

Deadline ProcessEnd::waitUntil(std::chrono::milliseconds timeout) noexcept {
    const auto now = Clock::now();
    const auto wanted = Deadline::after(timeout, now);
    const auto ends = Clock::time_point(Clock::duration(waitDeadlineTicks.load()));
    return wanted.earliest(Deadline::until(ends));
}

bool ProcessEnd::Works::enter() noexcept {
    return works().enter();
}

void ProcessEnd::Works::leave() noexcept {
    works().leave();
}

unsigned ProcessEnd::forks() noexcept {
    return forksSeen.load();
}

namespace {

struct Kept {
    std::shared_ptr<const void> held;
    Kept* next;
};

std::atomic<Kept*> kept{nullptr};

} // namespace

void ProcessEnd::keepForGood(std::shared_ptr<const void> held) {
    auto* node = new Kept{std::move(held), kept.load()};
    while (!kept.compare_exchange_weak(node->next, node)) {
    }
}

} // namespace dov::kiv::util
