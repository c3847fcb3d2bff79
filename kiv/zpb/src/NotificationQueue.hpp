#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace dov::kiv::zpb::detail::rr {

// The connection listeners of one client. Additions and removals are staged and take effect
// at the next notification, so that a listener may add or remove listeners, itself included,
// from inside its own call.
//
// A listener is never destroyed under the staging lock: its destructor may wait for a lock
// of its own (a Python listener's takes the interpreter lock) that a thread adding a listener
// holds while it waits for the staging lock.
class NotificationQueue : public std::enable_shared_from_this<NotificationQueue> {
public:
    // Told whether the client is connected.
    using Listener = std::function<void(bool)>;

    // The returned action removes the listener; it is harmless once the queue is gone.
    std::function<void()> add(Listener listener);

    // Tells every listener, those added and removed since the last notification taken into
    // account first.
    void visit(bool connected);

    void clear();

private:
    using Listeners = std::map<Listener*, std::shared_ptr<Listener>>;

    void remove(Listener* key);

    std::recursive_mutex m_callbackMutex;
    std::recursive_mutex m_stagingMutex;
    Listeners m_added;
    Listeners m_active;
    unsigned m_generation = 0;
    std::vector<Listener*> m_removed;
};

} // namespace dov::kiv::zpb::detail::rr
