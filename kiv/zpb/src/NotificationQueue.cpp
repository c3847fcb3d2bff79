// The connection listeners of a zpb command client.
#include "NotificationQueue.hpp"

#include <dov/kiv/util/ProcessEnd.hpp>

#include <utility>

namespace dov::kiv::zpb::detail::rr {

std::function<void()> NotificationQueue::add(Listener listener) {
    std::lock_guard<std::recursive_mutex> lock(m_stagingMutex);
    m_removed.reserve(m_removed.size() + 1);
    auto stored = std::make_shared<Listener>(std::move(listener));
    Listener* key = stored.get();
    m_added.emplace(key, std::move(stored));
    std::weak_ptr<NotificationQueue> weak = this->shared_from_this();
    // Not in a child forked since (its lock may have stayed taken by a thread of the parent),
    // nor once the process's end has begun (util::ProcessEnd).
    return [weak, key, made = util::ForkStamp()] {
        const util::ProcessEnd::Pass work;
        if (!work.started() || made.inherited()) {
            return;
        }
        if (auto queue = weak.lock()) {
            queue->remove(key);
        }
    };
}

void NotificationQueue::visit(bool connected) {
    std::lock_guard<std::recursive_mutex> callbackLock(m_callbackMutex);
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<std::shared_ptr<Listener>> dropped;
    unsigned generation = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_stagingMutex);
        for (auto& [key, stored] : m_added) {
            m_active.emplace(key, std::move(stored));
        }
        m_added.clear();
        dropped.reserve(m_removed.size());
        for (Listener* key : m_removed) {
            if (auto found = m_active.find(key); found != m_active.end()) {
                dropped.push_back(std::move(found->second));
                m_active.erase(found);
            }
        }
        m_removed.clear();
        for (const auto& entry : m_active) {
            listeners.push_back(entry.second);
        }
        generation = m_generation;
    }
    dropped.clear();
    // The listeners run from a snapshot that keeps each alive through its own call, so
    // that one may close its client, and with it this queue, from inside the call.
    for (const auto& listener : listeners) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_stagingMutex);
            if (generation != m_generation) {
                return;
            }
        }
        try {
            (*listener)(connected);
        } catch (...) {
            // One failing listener must not keep the others from hearing the news.
        }
    }
}

void NotificationQueue::clear() {
    Listeners added;
    Listeners active;
    std::lock_guard<std::recursive_mutex> lock(m_stagingMutex);
    ++m_generation;
    added.swap(m_added);
    active.swap(m_active);
    m_removed.clear();
}

void NotificationQueue::remove(Listener* key) {
    std::shared_ptr<Listener> dropped;
    std::lock_guard<std::recursive_mutex> lock(m_stagingMutex);
    if (auto found = m_added.find(key); found != m_added.end()) {
        // Never active, so nothing to take out at the next notification; its address may
        // be a new listener's by then.
        dropped = std::move(found->second);
        m_added.erase(found);
        return;
    }
    m_removed.push_back(key);
}

} // namespace dov::kiv::zpb::detail::rr
