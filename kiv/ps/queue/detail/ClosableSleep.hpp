#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dov::kiv::ps::queue::detail {

// Whether a most-recent-value subscriber is closed, and the sleeps of its reads under way,
// which its close ends at once.
class ClosableSleep {
public:
    ClosableSleep();
    ~ClosableSleep();
    ClosableSleep(const ClosableSleep&) = delete;
    ClosableSleep& operator=(const ClosableSleep&) = delete;

    // Refuses later reads and ends the sleeps under way.
    void close();

    // The sleep of a read: the whole timeout on the monotonic clock (without end when it is too
    // long for the clock). A closed subscriber's read is refused ("ZpbMrvSubscriber already
    // closed") before the sleep and once a close has ended it; a negative timeout before it.
    void sleep(const std::chrono::milliseconds& timeout);

private:
    void check() const;

    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<bool> closed{false};
};

} // namespace dov::kiv::ps::queue::detail
