#pragma once

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/Time.hpp>

#include <atomic>
#include <chrono>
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
    // Refuses every operation of a closed subscriber.
    void check() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            throw IllegalStateException("Subscriber already closed");
        }
    }

    // Refuses every later operation and wakes the waits under way.
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        for (const auto& wait : m_waits) {
            // Taken and given up so that a wait about to sleep sees the close first or is woken.
            { std::lock_guard<std::mutex> waitLock(*wait.first); }
            wait.second->notify_all();
        }
    }

    // Read by the waits without the mutex.
    bool closed() const { return m_closed.load(); }

    // A wait, listed for close() while it lasts so that close() wakes it. False when closed
    // already: the wait is not to begin.
    class Wait {
    public:
        Wait(ClosableWaits& waits, std::mutex& mutex, std::condition_variable& condition) : m_waits(waits) {
            std::lock_guard<std::mutex> lock(waits.m_mutex);
            if (!waits.m_closed.load()) {
                m_entry = waits.m_waits.emplace(waits.m_waits.end(), &mutex, &condition);
                m_listed = true;
            }
        }
        ~Wait() {
            if (m_listed) {
                std::lock_guard<std::mutex> lock(m_waits.m_mutex);
                m_waits.m_waits.erase(m_entry);
            }
        }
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

// Waits until `done` holds or the timeout has run out; a wake-up that finds `done` false
// goes back to waiting. An unbounded timeout waits without a bound.
template <typename Done>
bool waitForCondition(std::mutex& mutex, std::condition_variable& condition, const std::chrono::milliseconds& timeout,
                      Done done) {
    const auto end = util::Deadline::after(timeout);
    std::unique_lock<std::mutex> lock(mutex);
    return end.waitOn(condition, lock, done);
}

} // namespace dov::kiv::ps::queue::detail
