#pragma once

#include <kiv/ps/queue/detail/EntityTable.hpp>
#include <kiv/ps/queue/detail/EventFilter.hpp>
#include <kiv/ps/queue/detail/QueuedEvent.hpp>

#include <dov/kiv/ps/Subscription.hpp>
#include <dov/kiv/ps/qos/QoS.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace dov::kiv::ps::queue::detail {

class QueueCore;

// A subscription's callback, shared by the subscription and by the polls that took events for
// it; the typed shell runs the application's callback. The close of a synchronous
// subscription, which may come from one of those callbacks, turns `open` off, so that a poll
// makes none of the deliveries it still owes the subscription.
class CallbackTarget {
public:
    virtual ~CallbackTarget();
    // Runs the callback for `event`: a poll's on the polling thread, an asynchronous
    // subscription's on the thread that delivers the event.
    virtual void deliver(const QueuedEvent& event) = 0;

    std::atomic<bool> open{true};

protected:
    CallbackTarget();
    CallbackTarget(const CallbackTarget&) = delete;
    CallbackTarget& operator=(const CallbackTarget&) = delete;
};

// The transport-independent store of received samples behind a subscriber, compiled once for
// every topic type: the queue, the instance queues, the predicates, the purge and the waits,
// all held by its core (QueueCore, compiled once). Its typed shell (QueuedSubscriberImpl)
// derives from it, makes the events of the samples and supplies what touches the type through
// an EntityTable; one per subscriber, always owned by std::shared_ptr. The transport hands
// every received sample to newData(); applications take them out through the Subscriber
// operations of the shell. No application callback runs while a lock of the engine is held,
// so callbacks may call every operation of their subscriber.
class QueueEngine : public std::enable_shared_from_this<QueueEngine> {
public:
    using EventPtr = std::shared_ptr<QueuedEvent>;

    // A received sample as newData() takes it: its event, made by the typed shell, and the life
    // of its source (0: the source is gone).
    struct Arrival {
        EventPtr event;
        long generation;
    };

    QueueEngine(const QueueEngine&) = delete;
    QueueEngine& operator=(const QueueEngine&) = delete;

    // Refuses every later operation but close, and ends the waits of readDataEvents and poll
    // under way at once: each returns what it has taken or delivered. Samples that still
    // arrive are queued. No callback starts once it has returned, also in the run of
    // deliveries from one of whose callbacks it was called.
    void close();

    // Read between two deliveries of a run.
    bool isClosed() const;

    // Entry of a received sample, `now` the receiver's time in milliseconds. An event without
    // a sample and generation 0 says that the source of all instances is gone. Samples too old
    // for the Latency or Deadline QoS are dropped; equality with either bound keeps the sample.
    void newData(Arrival arrival, long now);

    // Entry of the samples the transport received together, in their order: each is taken as
    // newData() takes it, all under one lock, and the callbacks they owe run once all are in,
    // each subscription's in one run (util::DeliveryRun) rather than one per sample.
    void newData(std::vector<Arrival>& arrivals, long now);

    // Handles of synchronous and asynchronous subscriptions end their subscription here.
    void removeSyncSubscription(const std::string& id);
    void removeAsyncSubscription(const std::string& id);

protected:
    // Takes the Latency and Deadline durations from the subscriber's QoS list
    // (util::psQosDurations).
    QueueEngine(const EntityTable& entities, const std::vector<std::shared_ptr<qos::QoS>>& qosList);
    ~QueueEngine();

    // Refuses every operation of a closed subscriber.
    void checkOpen();

    // The operations of the typed shell on events, whose samples the shell hands out. Each
    // refuses a closed subscriber, a negative time-out and a filter's instance of another class
    // than the binding's, in this order, before it takes anything.
    // Takes up to maxCount (0: all) events, oldest first, and answers those with a sample.
    std::vector<EventPtr> takeSamples(std::size_t maxCount);
    // Takes the oldest event with a sample of the instance that `instance` names.
    EventPtr takeInstance(const void* instance);
    // Copies the sample that takeInstance() takes into `value`; false when the instance has
    // none. A `value` of another class than the binding's is refused before anything is taken,
    // so a wrong one costs no sample.
    bool takeInstanceInto(const void* instance, void* value);
    // Takes the matching queued events, then, short of maxCount and with time left, has a
    // listener take new ones on the delivering thread until the count is reached or the time
    // has run out; appends them to `taken`.
    std::size_t takeEvents(const EventFilter& filter, std::vector<EventPtr>& taken, std::size_t maxCount,
                           const std::chrono::milliseconds& timeout);
    std::unique_ptr<Subscription> addSyncSubscription(EventFilter filter, std::shared_ptr<CallbackTarget> target);
    // Runs the callbacks of the synchronous subscriptions on this thread: first for the queued
    // events, then, short of maxCount, for those that arrive until `timeout` after the start.
    // A time-out bounds the whole call, the callbacks of the queued events included: those it
    // leaves undelivered stay queued, in their order, for the next read or poll. Without one
    // (0) every queued event's callback runs and nothing is waited for. A close ends the poll
    // after the callback under way; the events taken for a subscription closed meanwhile, from
    // a callback of this poll too, reach no callback and go back to the queue.
    std::size_t runPoll(std::size_t maxCount, const std::chrono::milliseconds& timeout);
    // Registers an asynchronous subscription, a listener's when it `consumes` the events it
    // takes, else a notifier's, and replays the queued events to it; their callbacks run once
    // the lock is released.
    std::unique_ptr<Subscription> addAsyncSubscription(EventFilter filter, std::shared_ptr<CallbackTarget> target,
                                                       bool consumes);

    // The untyped state and the work on it; tests reach into it through the core's own header.
    QueueCore& core() const { return *m_core; }

private:
    const std::unique_ptr<QueueCore> m_core;
};

} // namespace dov::kiv::ps::queue::detail
