#pragma once

// The parties that take events from the engine, which only the compiled core sees: the typed
// shell hands the core its callbacks as CallbackTargets.

#include <kiv/ps/queue/detail/EventFilter.hpp>
#include <kiv/ps/queue/detail/QueueEngine.hpp>
#include <kiv/ps/queue/detail/QueuedEvent.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace dov::kiv::ps::queue::detail {

class QueueCore;

// Answers of matchAndProcess, which the insertion of a new event and the walks over the
// queue act on.
enum MatchResult : int {
    NoMatch = 0,           // not touched; offer the event to the next one
    MatchedKeep = 1,       // matched and signalled; the event stays available
    Taken = 2,             // matched and taken; the predicate wants more
    TakenCountReached = 3, // matched and taken; the predicate's count is reached
    TakenFinished = 4,     // matched and taken; the predicate is finished and leaves the engine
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

// An asynchronous subscription, a listener or a notifier; its target runs the application's
// callback. A listener consumes each matching event and is handed it; a notifier is told that
// a matching event arrived, and the event itself stays queued.
//
// The events a subscription took wait in its own list until the thread that took them has left
// the engine's locks, and are then handed to the callback in the order taken. So a callback may
// read from its subscriber, subscribe, or close subscriptions, its own included, without waiting
// on a lock its thread holds. One thread at a time runs the callbacks of a subscription; a thread
// that finds another one at it leaves its events to that one, which keeps the order and never
// runs one callback on two threads at once.
class DataEventPredicateAsyncSubscription : public DataEventPredicate {
public:
    // `consumes`: a listener's subscription, else a notifier's.
    DataEventPredicateAsyncSubscription(EventFilter filter, std::shared_ptr<CallbackTarget> target, QueueCore& engine,
                                        bool consumes);
    ~DataEventPredicateAsyncSubscription() override;

    int matchAndProcess(const std::shared_ptr<QueuedEvent>& event) override;
    void runCallbacks() override;

    // Called once the subscription has left the engine: waits for a callback running on
    // another thread, so that none runs after close has returned, and hands back what was
    // taken but not delivered. From inside its own callback it cannot wait for itself.
    void closeDelivery();

    const EventFilter filter;

private:
    // Under the engine's lock: a matching event joins the list of events owed to the callback.
    bool take(const std::shared_ptr<QueuedEvent>& event);
    // Events taken but never delivered because the subscription or its subscriber closed first.
    void handBack(std::deque<std::shared_ptr<QueuedEvent>>& undelivered);

    const std::shared_ptr<CallbackTarget> target;
    QueueCore& engine;
    const bool consumes;
    std::mutex deliveryMutex;
    std::condition_variable drained;
    std::deque<std::shared_ptr<QueuedEvent>> pending;
    bool draining = false;
    bool closed = false;
    std::thread::id drainingThread;
};

} // namespace dov::kiv::ps::queue::detail
