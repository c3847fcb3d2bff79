/*
 * Keeps samples in arrival order until a caller takes them, within the limits that the reader's
 * QoS sets per instance and in total. keep() adds at the back, while take() and takeInstance()
 * remove the oldest match through State::release(), which keeps the counts in step with the deque.
 * Everything runs under the state's mutex except the wake-up of waiters, which follows once it is
 * released. Samples that the limits push out or refuse are counted and logged at intervals.
 */
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace dov::kiv::dds::detail::ps {

namespace fdds = eprosima::fastdds::dds;

namespace {

bool isAlive(const fdds::SampleInfo& info) {
    return info.instance_state == fdds::ALIVE_INSTANCE_STATE;
}

} // namespace

// The held samples in the order they arrived, the count of each instance's, the bound of the
// reader's history and the count of the drops not logged yet; guarded by `mutex`. `aliveHeld`
// is the queue's count of held samples of alive instances, which the waits read without it.
struct HeldBackQueue::State {
    // With KEEP_LAST the bound per instance is the history's depth, otherwise the resource limit.
    // A bound of zero or less means no bound, since keep() applies only positive ones.
    State(const fdds::DataReaderQos& qos, std::shared_ptr<WaitGate> waits, log4cplus::Logger logger, std::string uri,
          std::atomic<std::size_t>& aliveHeld)
        : keepLast(qos.history().kind == fdds::KEEP_LAST_HISTORY_QOS),
          perInstance(keepLast ? qos.history().depth : qos.resource_limits().max_samples_per_instance),
          total(qos.resource_limits().max_samples), waits(std::move(waits)), logger(std::move(logger)),
          uri(std::move(uri)), aliveHeld(aliveHeld) {}

    std::size_t heldOf(const fdds::InstanceHandle_t& handle) const {
        const auto counted = perHandle.find(handle);
        return counted == perHandle.end() ? 0 : counted->second;
    }

    void eraseOldestOf(const fdds::InstanceHandle_t& handle) {
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->info.instance_handle == handle) {
                release(it);
                return;
            }
        }
    }

    // Called with the mutex held. It erases from the deque, which invalidates iterators, so
    // callers return at once or start again from begin().
    Held release(std::deque<Held>::iterator at) {
        Held out = std::move(*at);
        held.erase(at);
        const auto counted = perHandle.find(out.info.instance_handle);
        // An instance's entry goes with its last sample, so the map does not grow with instances
        // that hold nothing.
        if (counted != perHandle.end() && --counted->second == 0) {
            perHandle.erase(counted);
        }
        if (isAlive(out.info)) {
            --aliveHeld;
        }
        return out;
    }

    // The first drop is logged at once, later ones only once the interval has passed. With drops
    // at 0 s, 3 s and 12 s, the first line reports 1 and the one at 12 s reports 2.
    void dropped() {
        ++droppedSince;
        const auto now = std::chrono::steady_clock::now();
        if (!lastLogged || now - *lastLogged >= logInterval) {
            lastLogged = now;
            logDropped();
        }
    }

    void logDropped() {
        LOG4CPLUS_WARN(logger, "Samples that no asynchronous subscription took were dropped: more wait for the "
                               "subscriber's reads than its reader's history keeps. dropped:"
                                   << droppedSince << " Uri:" << uri);
        droppedSince = 0;
    }

    static constexpr std::chrono::seconds logInterval{10};

    const bool keepLast;
    const int32_t perInstance;
    const int32_t total;
    const std::shared_ptr<WaitGate> waits;
    log4cplus::Logger logger;
    const std::string uri;
    std::atomic<std::size_t>& aliveHeld;
    mutable std::mutex mutex;
    std::deque<Held> held;
    std::map<fdds::InstanceHandle_t, std::size_t> perHandle;
    std::size_t droppedSince = 0;
    std::optional<std::chrono::steady_clock::time_point> lastLogged;
};

HeldBackQueue::HeldBackQueue(const fdds::DataReaderQos& qos, std::shared_ptr<WaitGate> waits, log4cplus::Logger logger,
                             std::string uri)
    : state(std::make_unique<State>(qos, std::move(waits), std::move(logger), std::move(uri), aliveHeld)) {}

HeldBackQueue::~HeldBackQueue() {
    clear();
}

// `make` is called only once the sample is sure to be kept, so a refused one is never built. It
// runs under the mutex and must not call back into this queue.
void HeldBackQueue::keep(FunctionRef<Owned()> make, const fdds::SampleInfo& info) {
    const bool alive = isAlive(info);
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        const auto perInstance = static_cast<std::size_t>(state->perInstance);
        // With KEEP_LAST and a depth of 2, a third sample of an instance pushes out its oldest and
        // is kept itself. With the other history kind the new sample is refused and the held ones
        // stay.
        if (state->perInstance > 0 && state->heldOf(info.instance_handle) >= perInstance) {
            if (!state->keepLast) {
                state->dropped();
                return;
            }
            state->eraseOldestOf(info.instance_handle);
            state->dropped();
        }
        // Checked after the replacement above, which has already freed a place. A full queue
        // therefore still accepts a sample that replaces one of its own instance, but refuses
        // others whatever the history kind.
        if (state->total > 0 && state->held.size() >= static_cast<std::size_t>(state->total)) {
            state->dropped();
            return;
        }
        // The counts change only after the sample is in the deque, so they still match it if
        // make() throws.
        state->held.push_back(Held{make(), info});
        ++state->perHandle[info.instance_handle];
        if (alive) {
            ++aliveHeld;
        }
    }
    if (alive) {
        // Done without the mutex, so that a woken thread does not run straight into it. Samples of
        // instances that are not alive wake no one.
        state->waits->wake();
    }
}

// Takes the oldest samples first; a maxCount of 0 takes all of them.
std::vector<HeldBackQueue::Held> HeldBackQueue::take(std::size_t maxCount) {
    std::vector<Held> taken;
    const std::lock_guard<std::mutex> lock(state->mutex);
    const std::size_t count = maxCount == 0 ? state->held.size() : std::min(maxCount, state->held.size());
    taken.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        taken.push_back(state->release(state->held.begin()));
    }
    return taken;
}

std::optional<HeldBackQueue::Held>
HeldBackQueue::takeInstance(const eprosima::fastdds::rtps::InstanceHandle_t& handle) {
    const std::lock_guard<std::mutex> lock(state->mutex);
    for (auto it = state->held.begin(); it != state->held.end(); ++it) {
        if (it->info.instance_handle == handle) {
            return state->release(it);
        }
    }
    return std::nullopt;
}

// The test runs under the mutex, so it must not call this queue. The sample pointer it gets should
// not be kept, as a later take or drop may release the sample.
bool HeldBackQueue::any(FunctionRef<bool(void*, const fdds::SampleInfo&)> test) const {
    const std::lock_guard<std::mutex> lock(state->mutex);
    for (const auto& entry : state->held) {
        if (test(entry.sample.get(), entry.info)) {
            return true;
        }
    }
    return false;
}

// Drops still waiting for the log interval are reported here, so their count is not lost when the
// queue is destroyed.
void HeldBackQueue::clear() {
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->held.clear();
    state->perHandle.clear();
    aliveHeld = 0;
    if (state->droppedSince > 0) {
        state->logDropped();
    }
}

} // namespace dov::kiv::dds::detail::ps
