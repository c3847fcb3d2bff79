#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

namespace dov::kiv::util {

// Whether an entity is closed, and the waits under way in it (reads, polls, sleeps), which its
// close ends at once: the one way a wait of an entity is cut short, by the application's close
// or by the close the end of the process makes. Its mutex guards both; close() takes a wait's
// own mutex inside it to wake the wait, so a wait is listed (Wait) before its own mutex is
// taken, never while it is held.
class ClosableWaits {
public:
    ClosableWaits();
    ~ClosableWaits();
    ClosableWaits(const ClosableWaits&) = delete;
    ClosableWaits& operator=(const ClosableWaits&) = delete;

    // Refuses with IllegalStateException `refusal` every operation once closed.
    void check(const char* refusal);

    // Refuses every later operation and wakes the waits under way.
    void close();

    // Read by the waits and hot paths without the mutex.
    bool closed() const;

    // Sleeps the whole timeout (zero or more) on the monotonic clock, without end when it is
    // too long for the clock, unless a close comes first: false when closed before or during
    // the sleep. The caller refuses what a closed entity refuses, before and after.
    bool sleep(std::chrono::milliseconds timeout);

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

    std::mutex m_mutex;
    // Written under m_mutex.
    std::atomic<bool> m_closed{false};
    std::list<std::pair<std::mutex*, std::condition_variable*>> m_waits;
};

} // namespace dov::kiv::util
