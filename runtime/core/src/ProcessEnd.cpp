#include <dov/kiv/util/ProcessEnd.hpp>

#include "TracingEnd.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

namespace dov::kiv::util {
namespace {

using Clock = std::chrono::steady_clock;

// The way of the process's threads into the runtime's work: open until the end closes it. A
// thread that comes once it is closed is refused; the end waits, up to its deadline, for those
// already inside, but not for the ending thread's own passes (it may end the process from inside
// one).
class Gate {
public:
    bool enter() noexcept {
        m_inside.fetch_add(1);
        if (m_closed.load()) {
            out();
            return false;
        }
        ++t_passes;
        return true;
    }

    void leave() noexcept {
        --t_passes;
        out();
    }

    void close() noexcept { m_closed.store(true); }

    // Whether the others inside have all left by `deadline`.
    bool awaitOthers(Clock::time_point deadline) noexcept {
        try {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_left.wait_until(lock, deadline, [this] { return m_inside.load() == t_passes; });
        } catch (...) {
            return false;
        }
    }

    std::mutex& mutex() noexcept { return m_mutex; }

    // In a forked child, which has only the thread that forked: the passes of the parent's
    // other threads are not the child's to wait for.
    void forked() noexcept { m_inside.store(t_passes); }

    // Never destroyed: threads knock at it while the exit handlers run.
    static Gate& gate() noexcept {
        static auto* made = new Gate;
        return *made;
    }

private:
    // Once the end waits, every pass that leaves may be the last of the others.
    void out() noexcept {
        m_inside.fetch_sub(1);
        if (m_closed.load()) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_left.notify_all();
        }
    }

    std::atomic<int> m_inside{0};
    std::atomic<bool> m_closed{false};
    std::mutex m_mutex;
    std::condition_variable m_left;
    // The passes the calling thread holds.
    static inline thread_local int t_passes = 0;
};

struct Enlisted {
    ProcessEnd::Stage stage;
    std::shared_ptr<ProcessEnd::Part> part;
};

// The parts, in the order they end. Never destroyed: the end runs among the exit handlers.
struct Parts {
    std::mutex mutex;
    std::vector<Enlisted> list;

    static Parts& instance() noexcept {
        static auto* made = new Parts;
        return *made;
    }

    std::vector<Enlisted> snapshot() {
        const std::lock_guard<std::mutex> lock(mutex);
        return list;
    }

    // After the parts of the same stage and those of the stages before.
    void insert(std::shared_ptr<ProcessEnd::Part> part, ProcessEnd::Stage stage) {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto after = std::find_if(list.begin(), list.end(),
                                        [stage](const Enlisted& enlisted) { return enlisted.stage > stage; });
        list.insert(after, Enlisted{stage, std::move(part)});
    }
};

std::atomic<bool> endBegun{false};
std::atomic<Clock::rep> deadlineTicks{Clock::time_point::max().time_since_epoch().count()};
// The inner waits of makings and releases give up halfway through the end's own wait.
std::atomic<Clock::rep> innerWaitTicks{Clock::time_point::max().time_since_epoch().count()};
std::atomic<unsigned> forksSeen{0};

void refuseParts(const std::vector<Enlisted>& parts, ProcessEnd::Stage stage) noexcept {
    for (const auto& enlisted : parts) {
        if (enlisted.stage == stage) {
            enlisted.part->refuse();
        }
    }
}

void endParts(const std::vector<Enlisted>& parts, ProcessEnd::Stage stage, Clock::time_point deadline) noexcept {
    for (const auto& enlisted : parts) {
        if (enlisted.stage == stage) {
            enlisted.part->end(deadline);
        }
    }
}

extern "C" void endAtExit() {
    ProcessEnd::run();
}

// How a forked child's exit was asked for, taken by its first exit handler.
std::atomic<int> childExitStatus{0};

void takeChildExitStatus(int status, void*) {
    childExitStatus = status;
}

// The end of a forked child, destroyed with the statics of this library: after every exit
// handler and destructor of the application, and before the teardown of the libraries this
// one needs (log4cplus's joins a pool of threads of its own, which the child does not have,
// and would wait for good). The child ends here, with the status of its exit and its standard
// streams flushed.
struct ForkedChildEnd {
    ForkedChildEnd() = default;
    ForkedChildEnd(const ForkedChildEnd&) = delete;
    ForkedChildEnd& operator=(const ForkedChildEnd&) = delete;
    ~ForkedChildEnd() {
        if (forksSeen.load() == 0) {
            return;
        }
        std::cout.flush();
        std::clog.flush();
        std::wcout.flush();
        std::wclog.flush();
        std::fflush(nullptr);
        _exit(childExitStatus.load());
    }
};

void beforeFork() {
    Parts::instance().mutex.lock();
    for (const auto& enlisted : Parts::instance().list) {
        enlisted.part->beforeFork();
    }
    Gate::gate().mutex().lock();
}

void afterForkInParent() {
    Gate::gate().mutex().unlock();
    for (const auto& enlisted : Parts::instance().list) {
        enlisted.part->afterFork(false);
    }
    Parts::instance().mutex.unlock();
}

void afterForkInChild() {
    ++forksSeen;
    // The first of the child's exit handlers from now on.
    on_exit(takeChildExitStatus, nullptr);
    Gate::gate().forked();
    Gate::gate().mutex().unlock();
    for (const auto& enlisted : Parts::instance().list) {
        enlisted.part->afterFork(true);
    }
    Parts::instance().mutex.unlock();
}

// From the load of this library on, before any thread of the runtime exists.
[[maybe_unused]] const int forksWatched = pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
const ForkedChildEnd forkedChildEnd;

struct Kept {
    std::shared_ptr<const void> held;
    Kept* next;
};

std::atomic<Kept*> kept{nullptr};

} // namespace

void ProcessEnd::arm() {
    static std::once_flag armed;
    std::call_once(armed, [] {
        Parts::instance().insert(tracing::detail::prepareForTheEnd(), Stage::tracing);
        renew();
    });
}

void ProcessEnd::enlist(std::shared_ptr<Part> part, Stage stage) {
    arm();
    Parts::instance().insert(std::move(part), stage);
    // The part's statics exist by now: the end comes before their teardown.
    renew();
}

void ProcessEnd::renew() noexcept {
    std::atexit(endAtExit);
}

void ProcessEnd::run() noexcept {
    if (endBegun.exchange(true)) {
        return;
    }
    const auto now = Clock::now();
    const auto deadline = now + bound;
    innerWaitTicks = (now + bound / 2).time_since_epoch().count();
    deadlineTicks = deadline.time_since_epoch().count();
    const auto snapshot = []() noexcept {
        try {
            return Parts::instance().snapshot();
        } catch (...) {
            // No memory for the list: nothing is ended, and nothing deleted under a thread.
            return std::vector<Enlisted>{};
        }
    };
    std::vector<Enlisted> parts = snapshot();
    // The interpreter first, while the code it lets finish may still call the bindings.
    refuseParts(parts, Stage::interpreter);
    endParts(parts, Stage::interpreter, deadline);
    auto& gate = Gate::gate();
    gate.close();
    refuseParts(parts, Stage::bindings);
    refuseParts(parts, Stage::tracing);
    gate.awaitOthers(deadline);
    // A making the end waited for may have enlisted its binding's part meanwhile (the first
    // participant's): it is ended with the others.
    parts = snapshot();
    endParts(parts, Stage::bindings, deadline);
    endParts(parts, Stage::tracing, deadline);
}

bool ProcessEnd::begun() noexcept {
    return endBegun.load();
}

std::chrono::steady_clock::time_point ProcessEnd::deadline() noexcept {
    return Clock::time_point(Clock::duration(deadlineTicks.load()));
}

Deadline ProcessEnd::waitUntil(std::chrono::milliseconds timeout) noexcept {
    const auto ends = Clock::time_point(Clock::duration(innerWaitTicks.load()));
    return Deadline::after(timeout).earliest(Deadline::until(ends));
}

ProcessEnd::Pass::Pass() noexcept : admitted(Gate::gate().enter()) {}

ProcessEnd::Pass::~Pass() {
    if (admitted) {
        Gate::gate().leave();
    }
}

unsigned ProcessEnd::forks() noexcept {
    return forksSeen.load();
}

void ProcessEnd::keepForGood(std::shared_ptr<const void> held) noexcept {
    try {
        auto* node = new Kept{std::move(held), kept.load()};
        while (!kept.compare_exchange_weak(node->next, node)) {
        }
    } catch (...) {
        // No memory: what was to be kept goes, as it would have.
    }
}

} // namespace dov::kiv::util
