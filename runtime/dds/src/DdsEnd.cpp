#include <dov/kiv/dds/detail/DdsEnd.hpp>

#include <dov/kiv/util/ProcessEnd.hpp>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace dov::kiv::dds::detail {

// The process's end: every participant with what it still contains; whether all of them went
// (DdsKiv.cpp).
bool deleteParticipants();

namespace {

using Clock = std::chrono::steady_clock;
using eprosima::fastdds::dds::DomainParticipantFactory;
using util::ProcessEnd;

struct Registry {
    util::EndRoster entities;
    // Shared by the deletions under way (DdsEnd::Deleting), taken alone by the end.
    std::shared_timed_mutex deletions;
};

// Never destroyed: threads left running past the end may still reach it.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

std::atomic<bool> leaving{false};
// The forks seen when the first participant was made: a child forked since has the parent's
// participants, but none of their threads.
std::atomic<unsigned> forksAtFirstParticipant{~0u};

thread_local DdsEnd::Holding* holdings = nullptr;

bool forkedSinceFirstParticipant() noexcept {
    const unsigned made = forksAtFirstParticipant.load();
    return made != ~0u && ProcessEnd::forks() != made;
}

bool leavingFastDds() noexcept {
    return leaving.load() || forkedSinceFirstParticipant();
}

// Keeps Fast DDS's participant factory, and with it what it still holds, past the static
// teardown: it would delete participants whose threads are gone (a forked child) or that a
// thread left running still uses.
void keepFactory() noexcept {
    try {
        ProcessEnd::keepForGood(DomainParticipantFactory::get_shared_instance());
    } catch (...) {
    }
}

class DdsPart final : public ProcessEnd::Part {
public:
    void end(Clock::time_point deadline) noexcept override {
        if (forkedSinceFirstParticipant()) {
            keepFactory();
            return;
        }
        auto& shared = registry();
        bool clean = true;
        try {
            // A callback of this thread that ends the process never gives back what its call holds.
            clean = DdsEnd::Holding::releaseAll();
            clean = shared.entities.endAll(deadline) && clean;
            {
                std::unique_lock<std::shared_timed_mutex> alone(shared.deletions, std::defer_lock);
                clean = alone.try_lock_until(deadline) && clean;
                leaving = true;
            }
            clean = clean && deleteParticipants();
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

    void beforeFork() noexcept override { registry().entities.beforeFork(); }
    void afterFork(bool) noexcept override { registry().entities.afterFork(); }
};

} // namespace

util::EndRoster& DdsEnd::roster() noexcept {
    return registry().entities;
}

void DdsEnd::participantsMade() {
    static std::once_flag enlisted;
    std::call_once(enlisted, [] {
        // The factory exists before the part is enlisted, which sets the end to run before the
        // factory's static teardown.
        DomainParticipantFactory::get_instance();
        ProcessEnd::enlist(std::make_shared<DdsPart>(), ProcessEnd::Stage::bindings);
        forksAtFirstParticipant = ProcessEnd::forks();
    });
}

bool DdsEnd::leaveFastDds() noexcept {
    return leavingFastDds();
}

bool DdsEnd::forkedChild() noexcept {
    return forkedSinceFirstParticipant();
}

DdsEnd::Deleting::Deleting() noexcept : held(false) {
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

DdsEnd::Deleting::~Deleting() {
    if (held) {
        registry().deletions.unlock_shared();
    }
}

DdsEnd::Holding::Holding(std::function<void()> release) : release(std::move(release)), below(holdings) {
    holdings = this;
}

DdsEnd::Holding::~Holding() {
    holdings = below;
}

bool DdsEnd::Holding::releaseAll() noexcept {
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
