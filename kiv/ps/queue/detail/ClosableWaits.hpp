#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

namespace dov::kiv::ps::queue::detail {

// Whether a subscriber is closed, and the waits of readDataEvents and poll under way, which its
// close ends at once. Its mutex guards both; close() takes a wait's own mutex inside it to wake
// the wait.
class ClosableWaits {
public:
    ClosableWaits();
    ~ClosableWaits();
    ClosableWaits(const ClosableWaits&) = delete;
    ClosableWaits& operator=(const ClosableWaits&) = delete;

    // Refuses every operation of a closed subscriber.
    void check();

    // Refuses every later operation and wakes the waits under way.
    void close();

    // Read by the waits without the mutex.
    bool closed() const;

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
    std::mutex m_mutex;
    // Written under m_mutex.
    std::atomic<bool> m_closed{false};
    std::list<std::pair<std::mutex*, std::condition_variable*>> m_waits;
};

} // namespace dov::kiv::ps::queue::detail
