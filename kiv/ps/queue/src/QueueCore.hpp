#pragma once

// The untyped state of a queue engine and the work on it, which only the compiled core (and the
// tests of the engine) sees.

#include "DataEventPredicate.hpp"
#include "InstanceQueue.hpp"

#include <kiv/ps/queue/detail/EntityTable.hpp>
#include <kiv/ps/queue/detail/EventFilter.hpp>
#include <kiv/ps/queue/detail/QueueEngine.hpp>
#include <kiv/ps/queue/detail/QueuedEvent.hpp>

#include <dov/kiv/ps/Subscription.hpp>
#include <dov/kiv/ps/qos/QoS.hpp>
#include <dov/kiv/util/ClosableWaits.hpp>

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

// What a QueueEngine does, for the engine `engine` that owns it; each operation as the engine's
// of the same name.
//
// Locks: queueMutex guards the queues, the instance map, the predicates and the synchronous
// subscriptions; predicateMutex is taken inside it while a new event is offered to the
// predicates; `closing` guards the closed state and the waits under way (util::ClosableWaits).
// No application callback ever runs while one of them is held.
class QueueCore {
public:
    using EventPtr = QueueEngine::EventPtr;
    using Arrival = QueueEngine::Arrival;

    QueueCore(QueueEngine& engine, const EntityTable& entities, const std::vector<std::shared_ptr<qos::QoS>>& qosList);
    ~QueueCore();
    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;

    void newData(Arrival arrival, long now);
    void newData(std::vector<Arrival>& arrivals, long now);
    void removeSyncSubscription(const std::string& id);
    void removeAsyncSubscription(const std::string& id);
    std::vector<EventPtr> takeSamples(std::size_t maxCount);
    EventPtr takeInstance(const void* instance);
    bool takeInstanceInto(const void* instance, void* value);
    std::size_t takeEvents(const EventFilter& filter, std::vector<EventPtr>& taken, std::size_t maxCount,
                           const std::chrono::milliseconds& timeout);
    std::unique_ptr<Subscription> addSyncSubscription(EventFilter filter, std::shared_ptr<CallbackTarget> target);
    std::size_t runPoll(std::size_t maxCount, const std::chrono::milliseconds& timeout);
    std::unique_ptr<Subscription> addAsyncSubscription(std::shared_ptr<DataEventPredicateAsyncSubscription> predicate);

    // Puts events that were taken for a party that could not deliver them back into the
    // queues, each at its place in arrival order.
    void returnToQueue(std::deque<EventPtr>& events);

    // Offers the queued events, oldest first, to a reader's predicate and takes out those it
    // takes; stops when the predicate has enough.
    void internalReadQueue(DataEventPredicate& predicate);

    // Refuses every operation of a closed engine.
    void checkOpen() { closing.check("Subscriber already closed"); }

    QueueEngine& engine;
    const EntityTable& entities;
    std::int32_t maxSamplesPerInstance = INT32_MAX;
    long latency = 0;
    long deadline = 0;
    long lastSourceTime = 0;
    std::uint64_t maxSamples = INT32_MAX;
    util::ClosableWaits closing;
    std::unordered_map<OwnedEntity, std::shared_ptr<InstanceQueue>, STHash, STEqual> instanceQueues;
    std::mutex queueMutex;
    EventList queue;
    std::mutex predicateMutex;
    std::map<std::string, std::shared_ptr<DataEventPredicate>> predicates;
    struct SyncSubscription {
        EventFilter filter;
        std::shared_ptr<CallbackTarget> target;
    };
    std::map<std::string, SyncSubscription> syncSubscriptions;
    std::uint64_t nextSequence = 0;
    // Test seam: runs on the reader's or poller's thread after its listener is registered and
    // before it waits, where a count reached meanwhile must not be missed.
    std::function<void()> beforeWait;

private:
    using Deliverers = std::vector<std::shared_ptr<DataEventPredicate>>;
    // An event taken for a poll together with the subscription that is to receive it.
    using PollDelivery = std::pair<EventPtr, std::shared_ptr<CallbackTarget>>;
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

// The wall clock's now, in milliseconds: the clock the queues stamp and purge by.
long nowMillis();

} // namespace dov::kiv::ps::queue::detail
