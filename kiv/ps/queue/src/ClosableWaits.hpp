#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

namespace dov::kiv::ps::queue::detail {

// Whether a subscriber is closed, and the waits of its reads and polls under way, which its
// close ends at once: the one way a wait of a subscriber is cut short, by the application's
// close or by the close the end of the process makes. Its mutex guards both; close() takes a
// wait's own mutex inside it to wake the wait, so a wait is listed (Wait) before its own mutex
// is taken, never while it is held.
class ClosableWaits {
public:
    // `refusal`: the text with which an operation of the closed subscriber is refused.
    explicit ClosableWaits(const char* refusal);
    ~ClosableWaits();
    ClosableWaits(const ClosableWaits&) = delete;
    ClosableWaits& operator=(const ClosableWaits&) = delete;

    // Refuses every operation of a closed subscriber.
    void check();

    // Refuses every later operation and wakes the waits under way.
    void close();

    // Read by the waits without the mutex.
    bool closed() const;

    // The sleep of a most-recent read: the whole timeout on the monotonic clock (without end
    // when it is too long for the clock). The read is refused before the sleep when closed, or
    // with `negative` when the timeout is negative, and once a close has ended the sleep.
    void sleep(const std::chrono::milliseconds& timeout, const char* negative);

    // Wakes every wait under way without closing, as a spurious wake-up does: each goes on
    // waiting. Tests use it to show that none takes a wake-up for its end.
    void wakeAll();

    // A wait, listed for close() while it lasts so that close() wakes it. False when closed
    // already: the wait is not to begin.
    class Wait {
    public:
        Wait(ClosableWaits& waits, std::mutex& mutex, std::condition_variable& condition);
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

        explicit operator bool() const { return m_listed; }

    private:
        ClosableWaits& m_waits;
        std::list<std::pair<std::mutex*, std::condition_variable*>>::iterator m_entry;
        bool m_listed = false;
    };

private:
    void wake();

    const char* const m_refusal;
    std::mutex m_mutex;
    // Written under m_mutex.
    std::atomic<bool> m_closed{false};
    std::list<std::pair<std::mutex*, std::condition_variable*>> m_waits;
};

} // namespace dov::kiv::ps::queue::detail
