#pragma once

#include <kiv/ps/queue/InstanceQueue.hpp>
#include <kiv/ps/queue/detail/ClosableWaits.hpp>
#include <kiv/ps/queue/detail/DataEventPredicate.hpp>
#include <kiv/ps/queue/detail/EntityTable.hpp>
#include <kiv/ps/queue/detail/QueuedEvent.hpp>

#include <dov/kiv/ps/Subscription.hpp>
#include <dov/kiv/ps/qos/QoS.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dov::kiv::ps::queue::detail {

// Every instance key hashes alike: a lookup compares the probe with each known instance by the
// entity's own key comparison.
struct STHash {
    std::size_t operator()(const OwnedEntity&) const { return 0; }
};

struct STEqual {
    bool operator()(const OwnedEntity& probe, const OwnedEntity& stored) const {
        return entities->keyEquals(probe.get(), stored.get());
    }
    const EntityTable* entities;
};

// The transport-independent store of received samples behind a subscriber, compiled once for
// every topic type: the queue, the instance queues, the predicates, the purge and the waits.
// Its typed shell (QueuedSubscriberImpl) derives from it, makes the events of the samples and
// supplies what touches the type through an EntityTable; one per subscriber, always owned by
// std::shared_ptr. The transport hands every received sample to newData(); applications take
// them out through the Subscriber operations of the shell.
//
// Locks: queueMutex guards the queues, the instance map, the predicates and the synchronous
// subscriptions; predicateMutex is taken inside it while a new event is offered to the
// predicates; `closing` guards the closed state and the waits under way (ClosableWaits). No
// application callback ever runs while one of them is held, so callbacks may call every
// operation of their subscriber.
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

    // Puts events that were taken for a party that could not deliver them back into the
    // queues, each at its place in arrival order.
    void returnToQueue(std::deque<EventPtr>& events);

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
    // Takes the matching queued events, then, short of maxCount and with time left, has a
    // listener take new ones on the delivering thread until the count is reached or the time
    // has run out; appends them to `taken`.
    std::size_t takeEvents(const EventFilter& filter, std::vector<EventPtr>& taken, std::size_t maxCount,
                           const std::chrono::milliseconds& timeout);
    std::unique_ptr<Subscription> addSyncSubscription(EventFilter filter, std::shared_ptr<SyncTarget> target);
    // Runs the callbacks of the synchronous subscriptions on this thread: first for the queued
    // events, then, short of maxCount, for those that arrive until `timeout` after the start.
    // A time-out bounds the whole call, the callbacks of the queued events included: those it
    // leaves undelivered stay queued, in their order, for the next read or poll. Without one
    // (0) every queued event's callback runs and nothing is waited for. A close ends the poll
    // after the callback under way; the events taken for a subscription closed meanwhile, from
    // a callback of this poll too, reach no callback and go back to the queue.
    std::size_t runPoll(std::size_t maxCount, const std::chrono::milliseconds& timeout);
    // Registers an asynchronous subscription and replays the queued events to it; their
    // callbacks run once the lock is released.
    std::unique_ptr<Subscription> addAsyncSubscription(std::shared_ptr<DataEventPredicateAsyncSubscription> predicate);

    // Offers the queued events, oldest first, to a reader's predicate and takes out those it
    // takes; stops when the predicate has enough.
    void internalReadQueue(DataEventPredicate& predicate);

    const EntityTable& entities;
    std::int32_t maxSamplesPerInstance = INT32_MAX;
    long latency = 0;
    long deadline = 0;
    long lastSourceTime = 0;
    std::uint64_t maxSamples = INT32_MAX;
    ClosableWaits closing{"Subscriber already closed"};
    std::unordered_map<OwnedEntity, std::shared_ptr<InstanceQueue>, STHash, STEqual> instanceQueues;
    std::mutex queueMutex;
    EventList queue;
    std::mutex predicateMutex;
    std::map<std::string, std::shared_ptr<DataEventPredicate>> predicates;
    struct SyncSubscription {
        EventFilter filter;
        std::shared_ptr<SyncTarget> target;
    };
    std::map<std::string, SyncSubscription> syncSubscriptions;
    std::uint64_t nextSequence = 0;
    // Test seam: runs on the reader's or poller's thread after its listener is registered and
    // before it waits, where a count reached meanwhile must not be missed.
    std::function<void()> beforeWait;

private:
    using Deliverers = std::vector<std::shared_ptr<DataEventPredicate>>;
    // An event taken for a poll together with the subscription that is to receive it.
    using PollDelivery = std::pair<EventPtr, std::shared_ptr<SyncTarget>>;
    friend class DataEventPredicatePoll;

    void admit(Arrival arrival, long now, Deliverers& deliverers);
    static void runDeliverers(const Deliverers& deliverers);
    std::shared_ptr<DataEventPredicate> addToQueue(EventPtr event, bool validData,
                                                   std::unique_ptr<InstanceState> instanceState,
                                                   InstanceEvent instanceEvent,
                                                   const std::shared_ptr<InstanceQueue>& instanceQueue, long now);
    void sourceGone(long now, Deliverers& deliverers);
    void append(const EventPtr& event, const std::shared_ptr<InstanceQueue>& instanceQueue);
    void requeue(const EventPtr& event);
    void removeEvent(const EventPtr& event);
    void purge(long now);
    void filterCheck(const EventFilter& filter);
    template <typename Enough, typename Listener>
    std::string walkThenListen(DataEventPredicate& walk, Enough enough, Listener listener);
    void runPollCallback(PollDelivery& delivery);
    void withdrawPollListener(const std::string& key, std::mutex& waitMutex, std::list<PollDelivery>& pending,
                              std::list<PollDelivery>& queued);
};

} // namespace dov::kiv::ps::queue::detail
