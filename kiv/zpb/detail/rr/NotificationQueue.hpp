#pragma once

#include <dov/kiv/util/ProcessEnd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::rr {

// The connection listeners of one client. Additions and removals are staged and take effect
// at the next notification, so that a listener may add or remove listeners, itself included,
// from inside its own call.
//
// A listener is never destroyed under the staging lock: its destructor may wait for a lock
// of its own (a Python listener's takes the interpreter lock) that a thread adding a listener
// holds while it waits for the staging lock.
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

    template <typename... Args>
    void visit(Args&&... args) {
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
                (*listener)(args...);
            } catch (...) {
                // One failing listener must not keep the others from hearing the news.
            }
        }
    }

    void clear() {
        Listeners added;
        Listeners active;
        std::lock_guard<std::recursive_mutex> lock(m_stagingMutex);
        ++m_generation;
        added.swap(m_added);
        active.swap(m_active);
        m_removed.clear();
    }

private:
    using Listeners = std::map<Listener*, std::shared_ptr<Listener>>;

    void remove(Listener* key) {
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

    std::recursive_mutex m_callbackMutex;
    std::recursive_mutex m_stagingMutex;
    Listeners m_added;
    Listeners m_active;
    unsigned m_generation = 0;
    std::vector<Listener*> m_removed;
};

} // namespace dov::kiv::zpb::detail::rr
