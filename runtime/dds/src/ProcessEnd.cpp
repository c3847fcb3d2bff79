#include <dov/kiv/dds/detail/ProcessEnd.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail {
namespace {

using Clock = std::chrono::steady_clock;
using eprosima::fastdds::dds::DomainParticipantFactory;

struct Registry {
    std::mutex mutex;
    // Told when the last dispatch or callback under way ends while the teardown waits.
    std::condition_variable idle;
    std::vector<std::weak_ptr<ProcessEnd::Part>> parts;
    // Shared by the deletions under way (ProcessEnd::Deleting), taken alone by the teardown.
    std::shared_timed_mutex deletions;
    // The list is cleared of the parts gone when it reaches this size.
    std::size_t pruneAt = 64;
    std::function<bool()> deleteParticipants;
    bool armed = false;
};

// Never destroyed: threads left running past the teardown may still reach it.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

std::atomic<bool> endingNow{false};
std::atomic<bool> leaving{false};
// The forks seen when the binding armed its end: a child forked since has the parent's
// participants, but none of their threads.
std::atomic<unsigned> forksWhenArmed{~0u};
std::atomic<int> busy{0};
std::atomic<Clock::rep> deadlineTicks{Clock::time_point::max().time_since_epoch().count()};

// What keepForGood keeps, pushed without a lock: a forked child may push while a lock of the
// parent's threads stayed taken.
struct Kept {
    std::shared_ptr<void> object;
    Kept* next;
};
std::atomic<Kept*> keptForGood{nullptr};

thread_local int busyHere = 0;
thread_local ProcessEnd::Holding* holdings = nullptr;

// Keeps Fast DDS's participant factory, and with it what it still holds, past the static
// teardown: it would delete participants whose threads are gone (a forked child) or that a
// thread left running still uses.
std::atomic<std::shared_ptr<DomainParticipantFactory>*> keptFactory{nullptr};

void keepFactory() noexcept {
    try {
        if (keptFactory.load() == nullptr) {
            keptFactory = new std::shared_ptr<DomainParticipantFactory>(DomainParticipantFactory::get_shared_instance());
        }
    } catch (...) {
    }
}

// Whether this process is a child forked since the binding armed its end; such a child ends
// without the libraries' static teardown (util::ProcessEnd), and leaves Fast DDS alone.
bool forkedSinceArmed() noexcept {
    const unsigned armedAt = forksWhenArmed.load();
    return armedAt != ~0u && util::ProcessEnd::forks() != armedAt;
}

bool leavingFastDds() noexcept {
    return leaving.load() || forkedSinceArmed();
}

void teardown() noexcept {
    const auto deadline = Clock::now() + ProcessEnd::patience;
    deadlineTicks = deadline.time_since_epoch().count();
    endingNow = true;
    if (forkedSinceArmed()) {
        keepFactory();
        return;
    }
    auto& shared = registry();
    bool clean = true;
    try {
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            clean = shared.idle.wait_until(lock, deadline, [] { return busy.load() == busyHere; });
        }
        // A callback of this thread that ends the process never gives back what its call holds.
        clean = ProcessEnd::Holding::releaseAll() && clean;
        std::vector<std::shared_ptr<ProcessEnd::Part>> parts;
        std::function<bool()> deleteParticipants;
        {
            const std::lock_guard<std::mutex> lock(shared.mutex);
            for (const auto& weak : shared.parts) {
                if (auto part = weak.lock()) {
                    parts.push_back(std::move(part));
                }
            }
            deleteParticipants = shared.deleteParticipants;
        }
        for (const auto& part : parts) {
            clean = part->endAtExit(deadline) && clean;
        }
        parts.clear();
        {
            std::unique_lock<std::shared_timed_mutex> alone(shared.deletions, std::defer_lock);
            clean = alone.try_lock_until(deadline) && clean;
            leaving = true;
        }
        if (clean && deleteParticipants) {
            clean = deleteParticipants();
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("qem.kiv.dds.internal"),
                        "The DDS binding could not end its entities at the process's end: " << e.what());
        clean = false;
    } catch (...) {
        clean = false;
    }
    leaving = true;
    if (!clean) {
        keepFactory();
    }
}

extern "C" void teardownAtExit() {
    teardown();
}

} // namespace

void ProcessEnd::enlist(const std::shared_ptr<Part>& part) {
    auto& shared = registry();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.parts.size() >= shared.pruneAt) {
        shared.parts.erase(std::remove_if(shared.parts.begin(), shared.parts.end(),
                                          [](const std::weak_ptr<Part>& weak) { return weak.expired(); }),
                           shared.parts.end());
        shared.pruneAt = std::max<std::size_t>(64, 2 * shared.parts.size());
    }
    shared.parts.push_back(part);
}

void ProcessEnd::arm(std::function<bool()> deleteParticipants) {
    auto& shared = registry();
    {
        const std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.armed) {
            return;
        }
        shared.armed = true;
        shared.deleteParticipants = std::move(deleteParticipants);
    }
    // The factory exists before the handler is registered, so the handler runs before the
    // factory's static teardown.
    DomainParticipantFactory::get_instance();
    forksWhenArmed = util::ProcessEnd::forks();
    std::atexit(teardownAtExit);
}

void ProcessEnd::keepForGood(std::shared_ptr<void> object) noexcept {
    try {
        auto* kept = new Kept{std::move(object), keptForGood.load()};
        while (!keptForGood.compare_exchange_weak(kept->next, kept)) {
        }
    } catch (...) {
        // Out of memory: the object goes, as it would have.
    }
}

bool ProcessEnd::ending() noexcept {
    return endingNow.load();
}

bool ProcessEnd::leaveFastDds() noexcept {
    return leavingFastDds();
}

bool ProcessEnd::forkedChild() noexcept {
    return forkedSinceArmed();
}

std::chrono::steady_clock::time_point ProcessEnd::deadline() noexcept {
    return Clock::time_point(Clock::duration(deadlineTicks.load()));
}

// Counted before the end is looked at, as the teardown marks the end before it counts: one of
// the two sees the other.
bool ProcessEnd::Busies::enter() noexcept {
    ++busy;
    ++busyHere;
    if (endingNow.load()) {
        leave();
        return false;
    }
    return true;
}

void ProcessEnd::Busies::leave() noexcept {
    --busyHere;
    --busy;
    if (endingNow.load()) {
        auto& shared = registry();
        const std::lock_guard<std::mutex> lock(shared.mutex);
        shared.idle.notify_all();
    }
}

ProcessEnd::Deleting::Deleting() noexcept : held(false) {
    if (leavingFastDds()) {
        return;
    }
    registry().deletions.lock_shared();
    if (leavingFastDds()) {
        registry().deletions.unlock_shared();
        return;
    }
    held = true;
}

ProcessEnd::Deleting::~Deleting() {
    if (held) {
        registry().deletions.unlock_shared();
    }
}

ProcessEnd::Holding::Holding(std::function<void()> release) : release(std::move(release)), below(holdings) {
    holdings = this;
}

ProcessEnd::Holding::~Holding() {
    holdings = below;
}

bool ProcessEnd::Holding::releaseAll() noexcept {
    bool released = true;
    for (auto* holding = holdings; holding != nullptr; holding = holding->below) {
        auto release = std::move(holding->release);
        holding->release = nullptr;
        try {
            if (release) {
                release();
            }
        } catch (...) {
            released = false;
        }
    }
    return released;
}

} // namespace dov::kiv::dds::detail
