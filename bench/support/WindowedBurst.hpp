#pragma once

// A burst of samples with at most a window of them in flight, and the waiting for the
// subscribers' counts it is paced by: what the publish/subscribe benches measure throughput with.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace bench {

using BurstClock = std::chrono::steady_clock;

// The counts of a path's subscribers, each in a counter its subscriber adds to.
struct Arrivals {
    std::vector<const std::atomic<long>*> received;
    // Each subscriber's count when the path was levelled (none before).
    std::vector<long> offsets = {};

    // What every subscriber has received since the path was levelled: the slowest one's count.
    long count() const {
        long least = 0;
        for (std::size_t i = 0; i < received.size(); ++i) {
            const long since = received[i]->load(std::memory_order_acquire) - (offsets.empty() ? 0 : offsets[i]);
            least = i == 0 ? since : std::min(least, since);
        }
        return least;
    }

    // Counts from here on. Subscribers that joined early have more of the warm-up's samples than
    // the last one; counted from zero, waiting for the slowest would end a burst before those
    // ahead of it had their last samples, which would then count as lost.
    void level() {
        offsets.clear();
        for (const auto* counter : received) {
            offsets.push_back(counter->load(std::memory_order_acquire));
        }
    }

    // What all subscribers together have received.
    long total() const {
        long sum = 0;
        for (const auto* counter : received) {
            sum += counter->load(std::memory_order_acquire);
        }
        return sum;
    }

    long subscribers() const { return static_cast<long>(received.size()); }
};

// Waits until `count()` reaches `target`; false when it stops moving for `patience`.
// `lastArrival` is the moment the count was last seen to move (or to reach the target). Between
// looks the thread sleeps for `pause`, or only yields where `pause` is zero: a publishing thread
// that sleeps leaves its processor time to the publishing's own.
template <typename Count>
bool awaitCount(const Count& count, long target, std::chrono::milliseconds patience,
                BurstClock::time_point& lastArrival, std::chrono::microseconds pause = {}) {
    long last = count();
    while (last < target) {
        const long now = count();
        if (now != last) {
            last = now;
            lastArrival = BurstClock::now();
        } else if (BurstClock::now() - lastArrival > patience) {
            return false;
        } else if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        } else {
            std::this_thread::yield();
        }
    }
    lastArrival = BurstClock::now();
    return true;
}

// Until the subscriptions have reached the publishing side samples are lost: sends until
// `count()` is above zero, for `giveUp` at the most, then lets the rest of the joining settle for
// `settle`. False where nothing arrived.
template <typename Count, typename Send>
bool warmUp(const Count& count, const Send& send, std::chrono::seconds giveUp, std::chrono::milliseconds settle) {
    const auto until = BurstClock::now() + giveUp;
    while (count() == 0 && BurstClock::now() < until) {
        send();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(settle);
    return count() > 0;
}

struct Burst {
    long sent = 0;
    // From the first publish to the last arrival.
    double seconds = 0;
};

// Sends `messages` samples, never more than `window` of them ahead of `count()`, and waits for
// the last to arrive; gives up where the count stops moving for `patience`.
template <typename Count, typename Send>
Burst windowedBurst(const Count& count, const Send& send, long messages, long window,
                    std::chrono::milliseconds patience, std::chrono::microseconds pause = {}) {
    const long before = count();
    const auto start = BurstClock::now();
    auto lastArrival = start;
    Burst burst;
    for (; burst.sent < messages; ++burst.sent) {
        if (burst.sent - (count() - before) >= window &&
            !awaitCount(count, before + burst.sent - window + 1, patience, lastArrival, pause)) {
            break;
        }
        send();
    }
    awaitCount(count, before + burst.sent, patience, lastArrival, pause);
    burst.seconds = std::chrono::duration<double>(lastArrival - start).count();
    return burst;
}

} // namespace bench
