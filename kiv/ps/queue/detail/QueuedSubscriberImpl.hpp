#pragma once

#include <kiv/ps/FilterIntersection.hpp>
#include <kiv/ps/queue/DataEventImpl.hpp>
#include <kiv/ps/queue/InstanceQueue.hpp>
#include <kiv/ps/queue/NoopLoanedDataEntityImpl.hpp>
#include <kiv/ps/queue/detail/ClosableWaits.hpp>
#include <kiv/ps/queue/detail/DataEventPredicate.hpp>
#include <kiv/ps/queue/detail/DataEventPredicateAsyncSubscription.hpp>
#include <kiv/ps/queue/detail/DataEventPredicatePoll.hpp>
#include <kiv/ps/queue/detail/DataEventPredicateReadEvents.hpp>
#include <kiv/ps/queue/detail/EntityAccess.hpp>
#include <kiv/ps/queue/detail/QueuedSubscription.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/qos/Deadline.hpp>
#include <dov/kiv/ps/qos/Latency.hpp>
#include <dov/kiv/ps/qos/QoS.hpp>
#include <dov/kiv/util/QosEntries.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/util/Uuid.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dov::kiv::ps::queue::detail {

// Every instance key hashes alike: a lookup compares the probe with each known instance by the
// entity's own key comparison.
template <typename T, typename TImpl>
struct STHash {
    std::size_t operator()(const std::unique_ptr<T>&) const { return 0; }
};

template <typename T, typename TImpl>
struct STEqual {
    bool operator()(const std::unique_ptr<T>& probe, const std::unique_ptr<T>& stored) const {
        return obtainImpl<T, TImpl>(*probe).keyEquals(*stored);
    }
};

// The transport-independent store of received samples behind a subscriber: one per
// subscriber, always owned by std::shared_ptr. The transport hands every received sample to
// newData(); applications take them out through the Subscriber operations.
//
// Locks: queueMutex guards the queues, the instance map, the predicates and the synchronous
// subscriptions; predicateMutex is taken inside it while a new event is offered to the
// predicates; `closing` guards the closed state and the waits under way (ClosableWaits). No
// application callback ever runs while one of them is held, so callbacks may call every
// operation of their subscriber.
template <typename T, typename TImpl>
class QueuedSubscriberImpl : public Subscriber<T>, public std::enable_shared_from_this<QueuedSubscriberImpl<T, TImpl>> {
public:
    using Event = DataEventImpl<T, TImpl>;
    using EventPtr = std::shared_ptr<Event>;
    using EventList = std::list<EventPtr>;
    using Predicate = DataEventPredicate<T, TImpl>;
    using AsyncPredicate = DataEventPredicateAsyncSubscription<T, TImpl>;
    using Listener = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
    using Notifier = std::function<void(Subscriber<T>&)>;

    // Takes the Latency and Deadline durations from the subscriber's QoS list
    // (util::psQosDurations).
    explicit QueuedSubscriberImpl(const std::vector<std::shared_ptr<qos::QoS>>& qosList) {
        const auto durations = util::psQosDurations(qosList);
        if (durations.latency) {
            latency = ageBound(*durations.latency);
        }
        if (durations.deadline) {
            deadline = ageBound(*durations.deadline);
        }
    }

    ~QueuedSubscriberImpl() override {
        syncSubscriptions.clear();
        predicates.clear();
        queue.clear();
        instanceQueues.clear();
    }

    std::shared_ptr<T> createDataEntity() override {
        closing.check();
        return std::shared_ptr<T>(createDataEntityImpl<TImpl>());
    }

    // Refuses every later operation but close, and ends the waits of readDataEvents and poll
    // under way at once: each returns what it has taken or delivered. Samples that still
    // arrive are queued. No callback starts once it has returned, also in the run of
    // deliveries from one of whose callbacks it was called.
    void close() override { closing.close(); }

    // Read between two deliveries of a run.
    bool isClosed() const { return closing.closed(); }

    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override {
        closing.check();
        const std::size_t limit = maxCount == 0 ? SIZE_MAX : maxCount;
        std::lock_guard<std::mutex> lock(queueMutex);
        purge(static_cast<long>(util::currentTimeMillis()));
        const std::size_t wanted = std::min(limit, queue.size());
        std::vector<std::shared_ptr<T>> result;
        result.reserve(wanted);
        while (result.size() < wanted && !queue.empty()) {
            EventPtr event = queue.front();
            removeEvent(event);
            if (event->hasValidData()) {
                result.push_back(event->getData());
            }
        }
        return result;
    }

    std::shared_ptr<T> readInstance(const T& instance) override {
        closing.check();
        std::lock_guard<std::mutex> lock(queueMutex);
        purge(static_cast<long>(util::currentTimeMillis()));
        auto key = obtainImpl<T, TImpl>(instance).clone();
        const auto found = instanceQueues.find(key);
        key.reset();
        if (found == instanceQueues.end()) {
            return nullptr;
        }
        EventList& events = found->second->eventList;
        while (!events.empty()) {
            EventPtr event = events.front();
            if (event->queuePosition) {
                queue.erase(*event->queuePosition);
                event->queuePosition.reset();
            }
            events.pop_front();
            event->instanceQueuePosition.reset();
            if (event->hasValidData()) {
                if (events.empty()) {
                    instanceQueues.erase(found);
                }
                return event->getData();
            }
        }
        instanceQueues.erase(found);
        return nullptr;
    }

    // The output entity is checked before anything is taken, so a wrong one costs no sample.
    bool readInstance(const T& instance, T& value) override {
        closing.check();
        auto* target = dynamic_cast<TImpl*>(&value);
        if (target == nullptr) {
            throw IllegalStateException("data type for instance or value is incorrect. Not a DDS supported type");
        }
        const std::shared_ptr<T> found = readInstance(instance);
        if (!found) {
            return false;
        }
        target->copy(obtainImpl<T, TImpl>(*found));
        return true;
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override {
        auto samples = read(1);
        if (samples.empty()) {
            return nullptr;
        }
        return std::make_shared<NoopLoanedDataEntityImpl<T, TImpl>>(std::move(samples.front()));
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        auto sample = readInstance(instance);
        if (!sample) {
            return nullptr;
        }
        return std::make_shared<NoopLoanedDataEntityImpl<T, TImpl>>(std::move(sample));
    }

    // Takes the matching queued events, then, short of maxCount and with time left, has a
    // listener take new ones on the delivering thread until the count is reached or the time
    // has run out.
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        closing.check();
        util::checkTimeout(timeout, [] { return "negative timeout given to readDataEvents"; });
        checkFilterInstance(filter);
        // A close and the last owner's drop on other threads leave the engine to this call
        // until it has withdrawn its listener.
        const auto keep = this->weak_from_this().lock();
        std::atomic<std::size_t> taken{0};
        std::mutex waitMutex;
        std::condition_variable condVar;
        std::string key;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            purge(static_cast<long>(util::currentTimeMillis()));
            DataEventPredicateReadEvents<T, TImpl> predicate(&filter, &events, maxCount, &taken, &waitMutex, &condVar);
            internalReadQueue(predicate);
            if ((maxCount != 0 && taken == maxCount) || timeout.count() == 0) {
                return taken;
            }
            key = util::newUUID();
            predicates[key] = std::make_shared<DataEventPredicateReadEventsListener<T, TImpl>>(
                &filter, &events, maxCount, &taken, &waitMutex, &condVar);
        }
        try {
            if (beforeWait) {
                beforeWait();
            }
            const ClosableWaits::Wait wait(closing, waitMutex, condVar);
            if (wait) {
                waitForCondition(waitMutex, condVar, timeout,
                                 [&] { return (maxCount != 0 && taken >= maxCount) || closing.closed(); });
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(queueMutex);
            predicates.erase(key);
            throw;
        }
        std::lock_guard<std::mutex> lock(queueMutex);
        predicates.erase(key);
        return taken;
    }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener callback) override {
        closing.check();
        checkFilterInstance(filter);
        std::lock_guard<std::mutex> lock(queueMutex);
        filterCheck(filter);
        auto self = this->shared_from_this();
        std::string id = util::newUUID();
        syncSubscriptions.emplace(id,
                                  std::make_tuple(id, filter, std::make_shared<SyncTarget<T>>(std::move(callback))));
        return std::make_unique<QueuedSubscription<T, TImpl>>(std::move(id), std::move(self),
                                                              &QueuedSubscriberImpl::removeSyncSubscription);
    }

    // Runs the callbacks of the synchronous subscriptions on this thread: first for the queued
    // events, then, short of maxCount, for those that arrive until `timeout` after the start.
    // A time-out bounds the whole call, the callbacks of the queued events included: those it
    // leaves undelivered stay queued, in their order, for the next read or poll. Without one
    // (0) every queued event's callback runs and nothing is waited for. A close ends the poll
    // after the callback under way; the events taken for a subscription closed meanwhile, from
    // a callback of this poll too, reach no callback and go back to the queue.
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        closing.check();
        // On the wall clock, as the queue's event times are.
        const auto end = util::SystemDeadline::after(timeout);
        util::checkTimeout(timeout, [] { return "negative timeout given to poll"; });
        const auto keep = this->weak_from_this().lock();
        const auto timeLeft = [&] { return timeout.count() == 0 || end.left() > std::chrono::system_clock::duration::zero(); };
        std::atomic<std::size_t> accepted{0};
        std::list<PollDelivery<T>> queued;
        std::list<PollDelivery<T>> pending;
        std::mutex waitMutex;
        std::condition_variable condVar;
        std::string key;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            purge(static_cast<long>(util::currentTimeMillis()));
            DataEventPredicatePoll<T, TImpl> predicate(maxCount, accepted, syncSubscriptions, queued);
            internalReadQueue(predicate);
            if (!((maxCount != 0 && accepted == maxCount) || timeout.count() == 0)) {
                key = util::newUUID();
                predicates[key] = std::make_shared<DataEventPredicatePollListener<T, TImpl>>(
                    maxCount, accepted, syncSubscriptions, pending, waitMutex, condVar);
            }
        }
        std::size_t delivered = 0;
        // Taken for a subscription that closed before its callback ran; they stay in `queued`,
        // which goes back to the queue at the end.
        std::size_t setBack = 0;
        try {
            for (auto next = queued.begin(); next != queued.end() && !closing.closed() && timeLeft();) {
                if (!next->second->open) {
                    ++next;
                    ++setBack;
                    continue;
                }
                runPollCallback(*next);
                next = queued.erase(next);
                ++delivered;
            }
            if (!key.empty() && !closing.closed()) {
                if (beforeWait) {
                    beforeWait();
                }
                const ClosableWaits::Wait wait(closing, waitMutex, condVar);
                while (wait && (maxCount == 0 || delivered + setBack < maxCount)) {
                    const auto remaining = end.left();
                    if (remaining <= std::chrono::system_clock::duration::zero()) {
                        break;
                    }
                    std::unique_lock<std::mutex> lock(waitMutex);
                    if (pending.empty() && !closing.closed()) {
                        condVar.wait_for(lock, std::min(std::chrono::ceil<std::chrono::milliseconds>(remaining),
                                                        std::chrono::milliseconds(maxWaitSliceMs)));
                    }
                    if (closing.closed()) {
                        break;
                    }
                    if (pending.empty()) {
                        continue;
                    }
                    PollDelivery<T> delivery = std::move(pending.front());
                    pending.pop_front();
                    lock.unlock();
                    if (!delivery.second->open) {
                        queued.push_back(std::move(delivery));
                        ++setBack;
                        continue;
                    }
                    runPollCallback(delivery);
                    ++delivered;
                }
            }
        } catch (...) {
            withdrawPollListener(key, waitMutex, pending, queued);
            throw;
        }
        withdrawPollListener(key, waitMutex, pending, queued);
        return delivered;
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener callback) override {
        closing.check();
        checkFilterInstance(filter);
        return registerAsync(filter, std::make_shared<DataEventPredicateAsyncSubscriptionListener<T, TImpl>>(
                                         filter, std::move(callback), this));
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier callback) override {
        closing.check();
        checkFilterInstance(filter);
        return registerAsync(filter, std::make_shared<DataEventPredicateAsyncSubscriptionNotifier<T, TImpl>>(
                                         filter, std::move(callback), this));
    }

    // Entry of a received sample. `generation` is the life of the sample's source (0: the source
    // is gone), `now` the receiver's time in milliseconds. Samples too old for the Latency or
    // Deadline QoS are dropped; equality with either bound keeps the sample.
    void newData(std::unique_ptr<T> data, double sourceTimestamp, long generation, long now) {
        std::vector<std::shared_ptr<Predicate>> deliverers;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            admit(std::move(data), sourceTimestamp, generation, now, deliverers);
        }
        runDeliverers(deliverers);
    }

    // A received sample as newData() takes it.
    struct Arrival {
        std::unique_ptr<T> data;
        double sourceTimestamp;
        long generation;
    };

    // Entry of the samples the transport received together, in their order: each is taken as
    // newData() takes it, all under one lock, and the callbacks they owe run once all are in,
    // each subscription's in one run (util::DeliveryRun) rather than one per sample.
    void newData(std::vector<Arrival>& arrivals, long now) {
        std::vector<std::shared_ptr<Predicate>> deliverers;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            for (auto& arrival : arrivals) {
                admit(std::move(arrival.data), arrival.sourceTimestamp, arrival.generation, now, deliverers);
            }
        }
        runDeliverers(deliverers);
    }

    // Handles of synchronous and asynchronous subscriptions end their subscription here.
    void removeSyncSubscription(const std::string& id) {
        std::lock_guard<std::mutex> lock(queueMutex);
        const auto found = syncSubscriptions.find(id);
        if (found != syncSubscriptions.end()) {
            std::get<2>(found->second)->open = false;
            syncSubscriptions.erase(found);
        }
    }

    void removeAsyncSubscription(const std::string& id) {
        std::shared_ptr<Predicate> predicate;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            const auto found = predicates.find(id);
            if (found != predicates.end()) {
                predicate = std::move(found->second);
                predicates.erase(found);
            }
        }
        if (auto* async = dynamic_cast<AsyncPredicate*>(predicate.get())) {
            async->closeDelivery();
        }
    }

    // Puts events that were taken for a party that could not deliver them back into the
    // queues, each at its place in arrival order.
    template <typename Events>
    void returnToQueue(Events& events) {
        std::lock_guard<std::mutex> lock(queueMutex);
        for (auto& event : events) {
            requeue(std::static_pointer_cast<Event>(event));
        }
    }

protected:
    static constexpr long maxWaitSliceMs = 24L * 3600 * 1000;

    // A filter's instance must be an entity of this binding; a foreign one is refused when the
    // filter is given rather than on the delivering thread later.
    static void checkFilterInstance(const DataEventFilter<T>& filter) {
        if (filter.instance) {
            obtainImpl<T, TImpl>(*filter.instance);
        }
    }

    // Under queueMutex: queues one received sample (see newData) and adds the predicate that
    // owes callbacks for it, if any, to `deliverers`.
    void admit(std::unique_ptr<T> data, double sourceTimestamp, long generation, long now,
               std::vector<std::shared_ptr<Predicate>>& deliverers) {
        if (!data) {
            if (generation == 0) {
                sourceGone(now, deliverers);
            } else {
                deliverers.push_back(addToQueue(nullptr, sourceTimestamp, true,
                                                std::make_unique<InstanceState>(InstanceState::ALIVE),
                                                lastSourceTime != 0 ? InstanceEvent::UPDATE : InstanceEvent::NEW_INSTANCE,
                                                nullptr, now));
            }
        } else {
            auto state = std::make_unique<InstanceState>(generation != 0 ? InstanceState::ALIVE
                                                                         : InstanceState::NOT_ALIVE);
            InstanceEvent instanceEvent = generation == 0 ? InstanceEvent::NOT_ALIVE
                                          : lastSourceTime != 0 ? InstanceEvent::UPDATE
                                                                : InstanceEvent::NEW_INSTANCE;
            std::shared_ptr<InstanceQueue<T, TImpl>> instanceQueue;
            if (data->hasKey()) {
                // A keyed event takes its state from its instance queue.
                state.reset();
                const auto found = instanceQueues.find(data);
                if (found != instanceQueues.end()) {
                    instanceQueue = found->second;
                    instanceEvent = generation == 0 ? InstanceEvent::NOT_ALIVE
                                    : instanceQueue->generation == generation ? InstanceEvent::UPDATE
                                                                              : InstanceEvent::NEW_INSTANCE;
                    instanceQueue->generation = generation;
                } else {
                    instanceQueue = std::make_shared<InstanceQueue<T, TImpl>>(
                        data->cloneKey(), static_cast<std::uint64_t>(maxSamplesPerInstance), generation);
                    instanceQueues.emplace(data->cloneKey(), instanceQueue);
                    instanceEvent = generation == 0 ? InstanceEvent::NOT_ALIVE : InstanceEvent::NEW_INSTANCE;
                }
            }
            const long sourceTime = util::timestampFromDouble(sourceTimestamp);
            lastSourceTime = sourceTime;
            if (!util::isUsableTimestamp(sourceTimestamp)) {
                // A source time that cannot be represented has no age: a sample that must
                // prove its age is dropped.
                if (latency != 0 || deadline != 0) {
                    return;
                }
            } else if ((latency != 0 && now - sourceTime > latency) || (deadline != 0 && now - sourceTime > deadline)) {
                return;
            }
            deliverers.push_back(addToQueue(std::move(data), sourceTimestamp, true, std::move(state), instanceEvent,
                                            instanceQueue, now));
        }
    }

    // With the locks released: each predicate runs the callbacks it owes once, however many
    // of the samples it took.
    static void runDeliverers(const std::vector<std::shared_ptr<Predicate>>& deliverers) {
        for (auto position = deliverers.begin(); position != deliverers.end(); ++position) {
            if (*position && std::find(deliverers.begin(), position, *position) == position) {
                (*position)->runCallbacks();
            }
        }
    }

    // Offers a new event to the predicates in key order, then queues it unless one took it.
    // Returns the predicate that owes callbacks for it, to be run once the locks are released.
    std::shared_ptr<Predicate> addToQueue(std::unique_ptr<T> data, double sourceTimestamp, bool validData,
                                          std::unique_ptr<InstanceState> instanceState, InstanceEvent instanceEvent,
                                          const std::shared_ptr<InstanceQueue<T, TImpl>>& instanceQueue, long now) {
        auto event = std::make_shared<Event>(std::move(data), sourceTimestamp, validData, std::move(instanceState),
                                             instanceEvent, instanceQueue, nextSequence++);
        std::shared_ptr<Predicate> deliverer;
        {
            std::lock_guard<std::mutex> lock(predicateMutex);
            const std::shared_ptr<DataEvent<T>> offered = event;
            for (auto entry = predicates.begin(); entry != predicates.end(); ++entry) {
                const int answer = entry->second->matchAndProcess(offered);
                if (answer == NoMatch) {
                    continue;
                }
                deliverer = entry->second;
                if (answer == MatchedKeep) {
                    break;
                }
                if (answer == TakenFinished) {
                    predicates.erase(entry);
                }
                return deliverer;
            }
        }
        purge(now);
        if (queue.size() >= maxSamples ||
            (instanceQueue && instanceQueue->eventList.size() >= instanceQueue->maxEvents)) {
            return deliverer;
        }
        append(event, instanceQueue);
        return deliverer;
    }

    // The source of all instances is gone: every instance, or the keyless topic, gets an event
    // without data that says so.
    void sourceGone(long now, std::vector<std::shared_ptr<Predicate>>& deliverers) {
        if (instanceQueues.empty()) {
            if (lastSourceTime != 0) {
                deliverers.push_back(addToQueue(nullptr, 0.0, false,
                                                std::make_unique<InstanceState>(InstanceState::NOT_ALIVE),
                                                InstanceEvent::NOT_ALIVE, nullptr, now));
            }
        } else {
            for (auto& entry : instanceQueues) {
                entry.second->generation = 0;
                deliverers.push_back(addToQueue(entry.second->keyEntity->cloneKey(), 0.0, false, nullptr,
                                                InstanceEvent::NOT_ALIVE, entry.second, now));
            }
        }
        lastSourceTime = 0;
    }

    void append(const EventPtr& event, const std::shared_ptr<InstanceQueue<T, TImpl>>& instanceQueue) {
        queue.push_back(event);
        event->queuePosition = std::prev(queue.end());
        if (instanceQueue) {
            event->instanceQueue = instanceQueue->shared_from_this();
            instanceQueue->eventList.push_back(event);
            event->instanceQueuePosition = std::prev(instanceQueue->eventList.end());
        }
    }

    static typename EventList::iterator insertInOrder(EventList& list, const EventPtr& event) {
        auto position = list.end();
        while (position != list.begin() && (*std::prev(position))->sequence > event->sequence) {
            --position;
        }
        return list.insert(position, event);
    }

    void requeue(const EventPtr& event) {
        if (event->queuePosition || queue.size() >= maxSamples) {
            return;
        }
        event->queuePosition = insertInOrder(queue, event);
        if (auto instanceQueue = event->instanceQueue.lock()) {
            event->instanceQueuePosition = insertInOrder(instanceQueue->eventList, event);
        }
    }

    // Takes a queued event out of the queue and out of its instance queue.
    void removeEvent(const EventPtr& event) {
        const auto position = *event->queuePosition;
        event->queuePosition.reset();
        event->removeFromInstanceQueue();
        queue.erase(position);
    }

    // An age bound in milliseconds, 0 for none. One of a century or more (a wait without bound)
    // bounds nothing a process could see and is no bound; a negative one stays a bound, which
    // every sample but one stamped ahead of the clock fails, held at minus a century so that the
    // age checks never count beyond the clock.
    static long ageBound(std::chrono::milliseconds duration) {
        if (util::isUnboundedWait(duration)) {
            return 0;
        }
        return static_cast<long>(std::max(duration, -util::UNBOUNDED_WAIT).count());
    }

    // Drops the events at the front of the queue that are older than the deadline, up to the
    // first that is not.
    void purge(long now) {
        if (deadline == 0) {
            return;
        }
        const double threshold = util::timestampToDouble(now - deadline);
        while (!queue.empty() && threshold > queue.front()->sourceTimestamp) {
            const EventPtr event = queue.front();
            removeEvent(event);
        }
    }

    // Offers the queued events, oldest first, to a reader's predicate and takes out those it
    // takes; stops when the predicate has enough.
    void internalReadQueue(Predicate& predicate) {
        for (auto position = queue.begin(); position != queue.end();) {
            const EventPtr event = *position;
            const int answer = predicate.matchAndProcess(event);
            if (answer == Taken || answer == TakenCountReached) {
                ++position;
                removeEvent(event);
                if (answer == TakenCountReached) {
                    return;
                }
            } else if (answer == MatchedKeep) {
                return;
            } else {
                ++position;
            }
        }
    }

    static bool intersect(const DataEventFilter<T>& added, const DataEventFilter<T>& other) {
        return dov::kiv::ps::detail::filtersIntersect(added, other);
    }

    // Refuses a subscription filter that could match an event a synchronous subscription's
    // filter matches, and a filter that matches every event while anything is registered.
    void filterCheck(const DataEventFilter<T>& filter) {
        if (syncSubscriptions.empty() && predicates.empty()) {
            return;
        }
        if (!filter.instance && filter.instanceState == InstanceState::ANY && filter.instanceEvents.size() == 3) {
            throw std::runtime_error("filter intersection");
        }
        for (const auto& entry : syncSubscriptions) {
            if (intersect(filter, std::get<1>(entry.second))) {
                throw std::runtime_error("filter intersection");
            }
        }
        for (const auto& entry : predicates) {
            const auto other = entry.second->getFilter();
            if (other && intersect(filter, *other)) {
                throw std::runtime_error("filter intersection");
            }
        }
    }

    // Registration and replay of the queued events under the lock; the callbacks of the
    // replayed events run after it is released.
    std::unique_ptr<Subscription> registerAsync(const DataEventFilter<T>& filter,
                                                std::shared_ptr<AsyncPredicate> predicate) {
        std::unique_ptr<Subscription> handle;
        try {
            std::shared_ptr<Predicate> registered = predicate;
            std::lock_guard<std::mutex> lock(queueMutex);
            handle = asyncSubscriptionInternal(filter, registered);
        } catch (...) {
            predicate->closeDelivery();
            throw;
        }
        predicate->runCallbacks();
        return handle;
    }

    std::unique_ptr<Subscription> asyncSubscriptionInternal(const DataEventFilter<T>& filter,
                                                            std::shared_ptr<Predicate>& predicate) {
        std::string key = util::newUUID();
        filterCheck(filter);
        auto self = this->shared_from_this();
        purge(static_cast<long>(util::currentTimeMillis()));
        internalReadQueue(*predicate);
        predicates[key] = predicate;
        return std::make_unique<QueuedSubscription<T, TImpl>>(std::move(key), std::move(self),
                                                              &QueuedSubscriberImpl::removeAsyncSubscription);
    }

    void runPollCallback(PollDelivery<T>& delivery) {
        try {
            delivery.second->callback(*this, *delivery.first);
        } catch (const std::exception& e) {
            std::cerr << "Exception occurred in poll callback: " << e.what() << "\n";
        } catch (...) {
            std::cerr << "Exception occurred in poll callback \n";
        }
    }

    // Ends a poll: the listener leaves the engine, and the events taken that the poll had no
    // time left to deliver, queued ones and new ones, go back to the queue for the next read
    // or poll.
    void withdrawPollListener(const std::string& key, std::mutex& waitMutex, std::list<PollDelivery<T>>& pending,
                              std::list<PollDelivery<T>>& queued) {
        if (key.empty() && queued.empty()) {
            return;
        }
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!key.empty()) {
            predicates.erase(key);
        }
        for (auto& delivery : queued) {
            requeue(std::static_pointer_cast<Event>(delivery.first));
        }
        queued.clear();
        std::lock_guard<std::mutex> waitLock(waitMutex);
        for (auto& delivery : pending) {
            requeue(std::static_pointer_cast<Event>(delivery.first));
        }
        pending.clear();
    }

    std::int32_t maxSamplesPerInstance = INT32_MAX;
    long latency = 0;
    long deadline = 0;
    long lastSourceTime = 0;
    std::uint64_t maxSamples = INT32_MAX;
    ClosableWaits closing;
    std::unordered_map<std::unique_ptr<T>, std::shared_ptr<InstanceQueue<T, TImpl>>, STHash<T, TImpl>, STEqual<T, TImpl>>
        instanceQueues;
    std::mutex queueMutex;
    EventList queue;
    std::mutex predicateMutex;
    std::map<std::string, std::shared_ptr<Predicate>> predicates;
    SyncSubscriptions<T> syncSubscriptions;
    std::uint64_t nextSequence = 0;
    // Test seam: runs on the reader's or poller's thread after its listener is registered and
    // before it waits, where a count reached meanwhile must not be missed.
    std::function<void()> beforeWait;
};

} // namespace dov::kiv::ps::queue::detail
