/*
 * Lets threads block on their own mutex and condition variable while one close ends all their
 * waits. A Wait lists the pair for as long as it lives; close sets the flag and wakes each listed
 * pair, and a Wait made later stays unlisted and tests false.
 */
#include <dov/kiv/util/ClosableWaits.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Deadline.hpp>

namespace dov::kiv::util {

ClosableWaits::ClosableWaits() = default;
ClosableWaits::~ClosableWaits() = default;

void ClosableWaits::check(const char* refusal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
        throw IllegalStateException(refusal);
    }
}

void ClosableWaits::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    wake();
}

bool ClosableWaits::closed() const { return m_closed.load(); }

bool ClosableWaits::sleep(std::chrono::milliseconds timeout) {
    std::mutex sleepMutex;
    std::condition_variable woken;
    // Declared before the lock, so that it is unlisted after sleepMutex is released: its
    // destructor takes m_mutex, which is held while wake takes sleepMutex, and the opposite order
    // could deadlock.
    const Wait wait(*this, sleepMutex, woken);
    if (!wait) {
        return false;
    }
    const auto end = Deadline::after(timeout);
    std::unique_lock<std::mutex> lock(sleepMutex);
    return !end.waitOn(woken, lock, [this] { return closed(); });
}

void ClosableWaits::wakeAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    wake();
}

// The caller holds m_mutex, so no listed pair can be unlisted, and then destroyed, during the
// loop.
void ClosableWaits::wake() {
    for (const auto& wait : m_waits) {
        // Taken and given up so that a wait about to sleep sees the close first or is woken.
        { std::lock_guard<std::mutex> waitLock(*wait.first); }
        wait.second->notify_all();
    }
}

ClosableWaits::Wait::Wait(ClosableWaits& waits, std::mutex& mutex, std::condition_variable& condition)
    : m_waits(waits) {
    std::lock_guard<std::mutex> lock(waits.m_mutex);
    if (!waits.m_closed.load()) {
        m_entry = waits.m_waits.emplace(waits.m_waits.end(), &mutex, &condition);
        m_listed = true;
    }
}

ClosableWaits::Wait::~Wait() {
    if (m_listed) {
        std::lock_guard<std::mutex> lock(m_waits.m_mutex);
        m_waits.m_waits.erase(m_entry);
    }
}

} // namespace dov::kiv::util
