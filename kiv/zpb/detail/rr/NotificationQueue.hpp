#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace dov::kiv::rr::details {

// The connection listeners of one client. Additions and removals are staged and take effect
// at the next notification, so that a listener may add or remove listeners, itself included,
// from inside its own call.
template <typename Listener>
class NotificationQueue : public std::enable_shared_from_this<NotificationQueue<Listener>> {
public:
    // The returned action removes the listener; it is harmless once the queue is gone.
    std::function<void()> add(Listener listener) {
        std::lock_guard<std::recursive_mutex> lock(m_stagingMutex);
        m_removed.reserve(m_removed.size() + 1);
        auto stored = std::make_shared<Listener>(std::move(listener));
        Listener* key = stored.get();
        m_added.emplace(key, std::move(stored));
        std::weak_ptr<NotificationQueue> weak = this->shared_from_this();
        return [weak, key] {
            if (auto queue = weak.lock()) {
                queue->remove(key);
            }
        };
    }

    template <typename... Args>
    void visit(Args&&... args) {
        std::lock_guard<std::recursive_mutex> callbackLock(m_callbackMutex);
        std::vector<std::shared_ptr<Listener>> listeners;
        unsigned generation = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(m_stagingMutex);
            for (auto& [key, stored] : m_added) {
                m_active.emplace(key, std::move(stored));
            }
            m_added.clear();
            for (Listener* key : m_removed) {
                m_active.erase(key);
            }
            m_removed.clear();
            for (const auto& entry : m_active) {
                listeners.push_back(entry.second);
            }
            generation = m_generation;
        }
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
                (*listener)(args...);
            } catch (...) {
                // One failing listener must not keep the others from hearing the news.
            }
        }
    }

    void clear() {
        std::lock_guard<std::recursive_mutex> lock(m_stagingMutex);
        ++m_generation;
        m_added.clear();
        m_active.clear();
        m_removed.clear();
    }

private:
    void remove(Listener* key) {
        std::lock_guard<std::recursive_mutex> lock(m_stagingMutex);
        m_added.erase(key);
        m_removed.push_back(key);
    }

    std::recursive_mutex m_callbackMutex;
    std::recursive_mutex m_stagingMutex;
    std::map<Listener*, std::shared_ptr<Listener>> m_added;
    std::map<Listener*, std::shared_ptr<Listener>> m_active;
    unsigned m_generation = 0;
    std::vector<Listener*> m_removed;
};

} // namespace dov::kiv::rr::details
