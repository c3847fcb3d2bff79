#pragma once

#include <dov/kiv/util/Time.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dov::kiv::dds::detail::ps {

// The fixed delay of a most-recent-value read, which the subscriber's close ends at once for
// every read under way: a read of a closed subscriber has nothing to wait for.
class ClosableDelay {
public:
    // Waits out the delay (zero or more), arriving data or not; false when the subscriber was
    // closed before or during it. A delay too long for the clock lasts until the close.
    bool wait(std::chrono::milliseconds delay) {
        std::unique_lock<std::mutex> lock(mutex);
        const auto isClosed = [this] { return closed; };
        const auto end = util::saturatingAdd(std::chrono::steady_clock::now(), delay);
        if (end == std::chrono::steady_clock::time_point::max()) {
            closing.wait(lock, isClosed);
        } else {
            closing.wait_until(lock, end, isClosed);
        }
        return !closed;
    }

    void close() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        closing.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable closing;
    bool closed = false;
};

} // namespace dov::kiv::dds::detail::ps
