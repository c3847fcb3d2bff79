#pragma once

#include <dov/kiv/util/Deadline.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dov::kiv::dds::detail::ps {

// The fixed delay of a most-recent-value read, which the subscriber's close ends at once for
// every read under way: a read of a closed subscriber has nothing to wait for.
class ClosableDelay {
public:
    // Waits out the delay (zero or more), arriving data or not; false when the subscriber was
    // closed before or during it. A delay of a century or more lasts until the close.
    bool wait(std::chrono::milliseconds delay) {
        std::unique_lock<std::mutex> lock(mutex);
        util::Deadline::after(delay).waitOn(closing, lock, [this] { return closed; });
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
