#pragma once

#include <dov/kiv/ps/Subscription.hpp>

#include <memory>
#include <string>
#include <utility>

namespace dov::kiv::ps::queue::detail {

template <typename T, typename TImpl>
class QueuedSubscriberImpl;

// Handle of a subscription of one engine. It holds the engine strongly, so the engine lives
// as long as any of its handles, also after the subscriber that made it is gone. A handle is
// closed or destroyed from one thread at a time.
template <typename T, typename TImpl>
class QueuedSubscription : public Subscription {
public:
    void close() override = 0;

protected:
    using Engine = QueuedSubscriberImpl<T, TImpl>;

    QueuedSubscription(std::string id, std::shared_ptr<Engine> engine) : id(std::move(id)), engine(std::move(engine)) {}

    // Ends the subscription once: `remove` takes it off the engine's list of its kind.
    void closeOnce(void (Engine::*remove)(const std::string&)) {
        if (closed) {
            return;
        }
        (engine.get()->*remove)(id);
        closed = true;
    }

    std::string id;
    std::shared_ptr<QueuedSubscriberImpl<T, TImpl>> engine;
    bool closed = false;
};

// A synchronous subscription: its callback runs inside poll().
template <typename T, typename TImpl>
class SyncQueuedSubscription : public QueuedSubscription<T, TImpl> {
public:
    SyncQueuedSubscription(std::string id, std::shared_ptr<QueuedSubscriberImpl<T, TImpl>> engine)
        : QueuedSubscription<T, TImpl>(std::move(id), std::move(engine)) {}

    ~SyncQueuedSubscription() override { SyncQueuedSubscription::close(); }

    void close() override { this->closeOnce(&QueuedSubscriberImpl<T, TImpl>::removeSyncSubscription); }
};

// An asynchronous subscription (listener or notifier): its callback runs on the thread that
// delivers new events. Once close has returned, the callback is not called again, unless close
// was called from inside that callback.
template <typename T, typename TImpl>
class AsyncQueuedSubscription : public QueuedSubscription<T, TImpl> {
public:
    AsyncQueuedSubscription(std::string id, std::shared_ptr<QueuedSubscriberImpl<T, TImpl>> engine)
        : QueuedSubscription<T, TImpl>(std::move(id), std::move(engine)) {}

    ~AsyncQueuedSubscription() override { AsyncQueuedSubscription::close(); }

    void close() override { this->closeOnce(&QueuedSubscriberImpl<T, TImpl>::removeAsyncSubscription); }
};

} // namespace dov::kiv::ps::queue::detail
