#pragma once

#include <kiv/ps/queue/detail/EntityTable.hpp>
#include <kiv/ps/queue/detail/QueuedEvent.hpp>

#include <dov/kiv/ps/InstanceState.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace dov::kiv::ps::queue::detail {

class QueueEngine;

// Answers of matchAndProcess, which the insertion of a new event and the walks over the
// queue act on.
enum MatchResult : int {
    NoMatch = 0,           // not touched; offer the event to the next one
    MatchedKeep = 1,       // matched and signalled; the event stays available
    Taken = 2,             // matched and taken; the predicate wants more
    TakenCountReached = 3, // matched and taken; the predicate's count is reached
    TakenFinished = 4,     // matched and taken; the predicate is finished and leaves the engine
};

// Which events a reader or a subscription wants: a DataEventFilter as the engine tests it,
// made by the typed shell (eventFilter, EntityAccess.hpp). It shares the filter's instance with
// the application. A default one accepts every event.
class EventFilter {
public:
    EventFilter();
    EventFilter(std::shared_ptr<const void> instance, const EntityTable& entities, InstanceState state,
                std::set<InstanceEvent> events);
    EventFilter(const EventFilter& other);
    EventFilter(EventFilter&& other) noexcept;
    EventFilter& operator=(const EventFilter& other);
    EventFilter& operator=(EventFilter&& other) noexcept;
    ~EventFilter();

    // Whether the event is of the filter's instance, in its state and of one of its instance
    // events, tested in this order. An instance of another class than the binding's is refused,
    // whatever the event holds.
    bool accepts(const QueuedEvent& event) const;
    // Whether one event could pass both filters.
    bool intersects(const EventFilter& other) const;
    // Whether the filter lets every event through: no instance, any state, all instance events.
    bool acceptsEvery() const;
    // Refuses an instance of another class than the binding's.
    void check() const;

private:
    std::shared_ptr<const void> instance;
    const EntityTable* entities = nullptr;
    InstanceState state = InstanceState::ANY;
    std::set<InstanceEvent> events;
};

// A party waiting for data events: a reader, a poll or an asynchronous subscription.
class DataEventPredicate {
public:
    virtual ~DataEventPredicate();
    virtual int matchAndProcess(const std::shared_ptr<QueuedEvent>& event) = 0;

    // Runs the application callbacks owed for events this predicate took. The engine calls it
    // after it has released its locks, so that a callback may use its subscriber freely.
    virtual void runCallbacks();

protected:
    DataEventPredicate();
    DataEventPredicate(const DataEventPredicate&) = delete;
    DataEventPredicate& operator=(const DataEventPredicate&) = delete;
};

// A synchronous subscription's callback, shared by the subscription and by the polls that took
// events for it; the typed shell runs the application's callback. Its close, which may come from
// one of those callbacks, turns `open` off, so that a poll makes none of the deliveries it still
// owes the subscription.
class SyncTarget {
public:
    virtual ~SyncTarget();
    // Runs the callback for `event` on the polling thread.
    virtual void deliver(const QueuedEvent& event) = 0;

    std::atomic<bool> open{true};

protected:
    SyncTarget();
    SyncTarget(const SyncTarget&) = delete;
    SyncTarget& operator=(const SyncTarget&) = delete;
};

// An asynchronous subscription, a listener or a notifier; the typed shell's invoke() runs the
// application's callback. A listener consumes each matching event and is handed it; a notifier
// is told that a matching event arrived, and the event itself stays queued.
//
// The events a subscription took wait in its own list until the thread that took them has left
// the engine's locks, and are then handed to the callback in the order taken. So a callback may
// read from its subscriber, subscribe, or close subscriptions, its own included, without waiting
// on a lock its thread holds. One thread at a time runs the callbacks of a subscription; a thread
// that finds another one at it leaves its events to that one, which keeps the order and never
// runs one callback on two threads at once.
class DataEventPredicateAsyncSubscription : public DataEventPredicate {
public:
    ~DataEventPredicateAsyncSubscription() override;

    int matchAndProcess(const std::shared_ptr<QueuedEvent>& event) override;
    void runCallbacks() override;

    // Called once the subscription has left the engine: waits for a callback running on
    // another thread, so that none runs after close has returned, and hands back what was
    // taken but not delivered. From inside its own callback it cannot wait for itself.
    void closeDelivery();

protected:
    // `consumes`: a listener's subscription, else a notifier's.
    DataEventPredicateAsyncSubscription(EventFilter filter, QueueEngine& engine, bool consumes);

    virtual void invoke(const QueuedEvent& event) = 0;

private:
    friend class QueueEngine;

    // Under the engine's lock: a matching event joins the list of events owed to the callback.
    bool take(const std::shared_ptr<QueuedEvent>& event);
    // Events taken but never delivered because the subscription or its subscriber closed first.
    void handBack(std::deque<std::shared_ptr<QueuedEvent>>& undelivered);

    const EventFilter filter;
    QueueEngine& engine;
    const bool consumes;
    std::mutex deliveryMutex;
    std::condition_variable drained;
    std::deque<std::shared_ptr<QueuedEvent>> pending;
    bool draining = false;
    bool closed = false;
    std::thread::id drainingThread;
};

} // namespace dov::kiv::ps::queue::detail
