/*
 * Queues arriving samples in arrival order, and keyed ones in a second list per instance, and
 * serves readers and subscriptions from there. An arriving sample is classified, dropped when too
 * old, offered to the registered predicates and, unless one takes it, queued if there is room. All
 * of this happens under queueMutex; the predicates that owe callbacks are collected meanwhile and
 * run only after its release. The takes first purge expired events and keep both lists in step.
 * The engine class at the end forwards to the core, which holds the state.
 */
#include "QueueCore.hpp"
#include "QueuedSubscription.hpp"

#include <kiv/ps/queue/detail/QueueEngine.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/QosEntries.hpp>
#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/util/Uuid.hpp>

#include <algorithm>
#include <climits>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace dov::kiv::ps::queue::detail {
namespace {

// An age bound in milliseconds, 0 for none. One of a century or more (a wait without bound)
// bounds nothing a process could see and is no bound; a negative one stays a bound, which every
// sample but one stamped ahead of the clock fails, held at minus a century so that the age
// checks never count beyond the clock.
long ageBound(std::chrono::milliseconds duration) {
    if (util::isUnboundedWait(duration)) {
        return 0;
    }
    // A duration of zero also comes out as 0 and so sets no bound. A bound of -5 passes only
    // samples stamped at least 5 ms ahead of the clock.
    return static_cast<long>(std::max(duration, -util::UNBOUNDED_WAIT).count());
}

// Does not own: a probe of the instance map, which holds the entity of an event.
void keepEntity(const void*) {}

} // namespace

long nowMillis() { return static_cast<long>(util::currentTimeMillis()); }

QueueCore::QueueCore(QueueEngine& engine, const EntityTable& entities,
                     const std::vector<std::shared_ptr<qos::QoS>>& qosList)
    : engine(engine), entities(entities), instanceQueues(0, STHash{}, STEqual{&entities}) {
    const auto durations = util::psQosDurations(qosList);
    if (durations.latency) {
        latency = ageBound(*durations.latency);
    }
    if (durations.deadline) {
        deadline = ageBound(*durations.deadline);
    }
}

QueueCore::~QueueCore() {
    syncSubscriptions.clear();
    predicates.clear();
    queue.clear();
    instanceQueues.clear();
}

void QueueCore::newData(Arrival arrival, long now) {
    Deliverers deliverers;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        admit(std::move(arrival), now, deliverers);
    }
    runDeliverers(deliverers);
}

void QueueCore::newData(std::vector<Arrival>& arrivals, long now) {
    Deliverers deliverers;
    {
        // One lock spans the whole batch, so no take comes between two of its samples and no
        // callback runs before the last one is admitted.
        std::lock_guard<std::mutex> lock(queueMutex);
        for (auto& arrival : arrivals) {
            admit(std::move(arrival), now, deliverers);
        }
    }
    runDeliverers(deliverers);
}

// Under queueMutex: queues one received sample (see newData) and adds the predicate that owes
// callbacks for it, if any, to `deliverers`.
void QueueCore::admit(Arrival arrival, long now, Deliverers& deliverers) {
    EventPtr& event = arrival.event;
    const long generation = arrival.generation;
    // An arrival without an entity either reports the source gone (generation 0) or is queued as
    // it is, with no age check and without touching lastSourceTime. takeSamples later discards
    // such an event because it has no entity.
    if (event->entity == nullptr) {
        if (generation == 0) {
            sourceGone(now, deliverers);
        } else {
            deliverers.push_back(addToQueue(std::move(event), true,
                                            std::make_unique<InstanceState>(InstanceState::ALIVE),
                                            lastSourceTime != 0 ? InstanceEvent::UPDATE : InstanceEvent::NEW_INSTANCE,
                                            nullptr, now));
        }
        return;
    }
    auto state = std::make_unique<InstanceState>(generation != 0 ? InstanceState::ALIVE : InstanceState::NOT_ALIVE);
    // A lastSourceTime of 0 means that no sample has been seen since the start or since the source
    // went away, so the next one counts as new. For a keyed event this answer is replaced below by
    // that of its instance.
    InstanceEvent instanceEvent = generation == 0          ? InstanceEvent::NOT_ALIVE
                                  : lastSourceTime != 0 ? InstanceEvent::UPDATE
                                                        : InstanceEvent::NEW_INSTANCE;
    std::shared_ptr<InstanceQueue> instanceQueue;
    if (event->keyed) {
        // A keyed event takes its state from its instance queue.
        state.reset();
        const auto found = instanceQueues.find(OwnedEntity(event->entity, &keepEntity));
        if (found != instanceQueues.end()) {
            instanceQueue = found->second;
            // Must be worked out before the new generation is stored. With 7 stored, an arrival of
            // generation 7 is an update and one of 9 a new instance; a 0 is not alive and is
            // stored too, so a 9 after it is again a new instance.
            instanceEvent = generation == 0                          ? InstanceEvent::NOT_ALIVE
                            : instanceQueue->generation == generation ? InstanceEvent::UPDATE
                                                                      : InstanceEvent::NEW_INSTANCE;
            instanceQueue->generation = generation;
        } else {
            // The key is cloned twice: this copy belongs to the instance queue, which sourceGone
            // builds its events from, and the one below is the map's own key. Neither depends on
            // the entity of the arriving event.
            instanceQueue = std::make_shared<InstanceQueue>(
                entities.cloneKey(event->entity), static_cast<std::uint64_t>(maxSamplesPerInstance), generation);
            instanceQueues.emplace(entities.cloneKey(event->entity), instanceQueue);
            instanceEvent = generation == 0 ? InstanceEvent::NOT_ALIVE : InstanceEvent::NEW_INSTANCE;
        }
    }
    const double sourceTimestamp = event->sourceTimestamp;
    const long sourceTime = util::timestampFromDouble(sourceTimestamp);
    // Recorded before the age checks, so a sample dropped for its age still counts as seen and the
    // next keyless one is an update.
    lastSourceTime = sourceTime;
    if (!util::isUsableTimestamp(sourceTimestamp)) {
        // A source time that cannot be represented has no age: a sample that must prove its
        // age is dropped.
        if (latency != 0 || deadline != 0) {
            return;
        }
    } else if ((latency != 0 && now - sourceTime > latency) || (deadline != 0 && now - sourceTime > deadline)) {
        // Both bounds are strict: with a latency of 100 and now at 1000, a source time of 900 is
        // kept and 899 is dropped. The instance queue made or updated above stays in the map
        // either way.
        return;
    }
    deliverers.push_back(addToQueue(std::move(event), true, std::move(state), instanceEvent, instanceQueue, now));
}

// With the locks released: each predicate runs the callbacks it owes once, however many of the
// samples it took.
void QueueCore::runDeliverers(const Deliverers& deliverers) {
    for (auto position = deliverers.begin(); position != deliverers.end(); ++position) {
        // Null entries stand for events that no predicate matched. The search covers only the
        // entries before this one, so it ends at `position` exactly on a first occurrence: A,
        // null, B, A runs A and then B.
        if (*position && std::find(deliverers.begin(), position, *position) == position) {
            (*position)->runCallbacks();
        }
    }
}

// Offers a new event to the predicates in key order, then queues it unless one took it.
// Returns the predicate that owes callbacks for it, to be run once the locks are released.
std::shared_ptr<DataEventPredicate> QueueCore::addToQueue(EventPtr event, bool validData,
                                                          std::unique_ptr<InstanceState> instanceState,
                                                          InstanceEvent instanceEvent,
                                                          const std::shared_ptr<InstanceQueue>& instanceQueue,
                                                          long now) {
    // The sequence number is given before any predicate sees the event, so one that is taken and
    // later handed back can still find its place in arrival order.
    event->describe(validData, std::move(instanceState), instanceEvent, instanceQueue, nextSequence++);
    std::shared_ptr<DataEventPredicate> deliverer;
    {
        std::lock_guard<std::mutex> lock(predicateMutex);
        for (auto entry = predicates.begin(); entry != predicates.end(); ++entry) {
            const int answer = entry->second->matchAndProcess(event);
            if (answer == NoMatch) {
                continue;
            }
            deliverer = entry->second;
            if (answer == MatchedKeep) {
                // The event was only signalled and is still to be queued. Predicates further on in
                // the map are not offered it.
                break;
            }
            if (answer == TakenFinished) {
                // `deliverer` keeps the predicate alive for its callbacks, and the return below
                // leaves the loop before the erased iterator could be advanced.
                predicates.erase(entry);
            }
            return deliverer;
        }
    }
    // Purging comes before the limits are tested, so that expired events make room for the new
    // one.
    purge(now);
    if (queue.size() >= maxSamples || (instanceQueue && instanceQueue->eventList.size() >= instanceQueue->maxEvents)) {
        // When a limit is reached the new event is dropped and the older ones stay. The deliverer
        // is still returned, because a notifier may have matched the event and owes its callback.
        return deliverer;
    }
    append(event, instanceQueue);
    return deliverer;
}

// The source of all instances is gone: every instance, or the keyless topic, gets an event
// without data that says so.
void QueueCore::sourceGone(long now, Deliverers& deliverers) {
    if (instanceQueues.empty()) {
        // Only a keyless topic that has delivered something gets the event. As the time is reset
        // at the end, a second report in a row queues nothing here.
        if (lastSourceTime != 0) {
            deliverers.push_back(addToQueue(entities.makeEvent(nullptr), false,
                                            std::make_unique<InstanceState>(InstanceState::NOT_ALIVE),
                                            InstanceEvent::NOT_ALIVE, nullptr, now));
        }
    } else {
        for (auto& entry : instanceQueues) {
            // With the stored generation at 0, the next live sample of this instance is classed as
            // a new instance.
            entry.second->generation = 0;
            deliverers.push_back(addToQueue(entities.makeEvent(entry.second->keyEntity.get()), false, nullptr,
                                            InstanceEvent::NOT_ALIVE, entry.second, now));
        }
    }
    lastSourceTime = 0;
}

void QueueCore::append(const EventPtr& event, const std::shared_ptr<InstanceQueue>& instanceQueue) {
    queue.push_back(event);
    // The event remembers its place in each list, so that it can be removed later without a
    // search. A set queuePosition also marks it as queued.
    event->queuePosition = std::prev(queue.end());
    if (instanceQueue) {
        event->instanceQueue = instanceQueue->shared_from_this();
        instanceQueue->eventList.push_back(event);
        event->instanceQueuePosition = std::prev(instanceQueue->eventList.end());
    }
}

void QueueCore::requeue(const EventPtr& event) {
    // An event already in the queue is left where it is, and one that comes back to a full queue
    // is dropped.
    if (event->queuePosition || queue.size() >= maxSamples) {
        return;
    }
    // Before the first event that arrived after it.
    const auto insertInOrder = [&event](EventList& list) {
        auto position = list.end();
        // Walks back from the end, where a recently taken event most likely belongs. With 3, 5 and
        // 8 in the list, an event numbered 6 passes the 8 and goes in before it.
        while (position != list.begin() && (*std::prev(position))->sequence > event->sequence) {
            --position;
        }
        return list.insert(position, event);
    };
    event->queuePosition = insertInOrder(queue);
    // If the instance queue has been dropped in the meantime, the event returns to the main queue
    // only.
    if (auto instanceQueue = event->instanceQueue.lock()) {
        event->instanceQueuePosition = insertInOrder(instanceQueue->eventList);
    }
}

// Takes a queued event out of the queue and out of its instance queue.
void QueueCore::removeEvent(const EventPtr& event) {
    // The event must be queued, as its position is read unconditionally. The position is copied
    // out first because the erase still needs it after the event's own copy is cleared.
    const auto position = *event->queuePosition;
    event->queuePosition.reset();
    event->removeFromInstanceQueue();
    queue.erase(position);
}

// Drops the events at the front of the queue that are older than the deadline, up to the
// first that is not.
void QueueCore::purge(long now) {
    if (deadline == 0) {
        return;
    }
    // With a deadline of 500 and now at 2000 the threshold stands for 1500: a front event stamped
    // 1400 goes and one stamped 1500 stays. An expired event behind a younger one waits until that
    // one has left.
    const double threshold = util::timestampToDouble(now - deadline);
    while (!queue.empty() && threshold > queue.front()->sourceTimestamp) {
        // The copied pointer keeps the event alive while it leaves both lists.
        const EventPtr event = queue.front();
        removeEvent(event);
    }
}

void QueueCore::internalReadQueue(DataEventPredicate& predicate) {
    // The caller holds queueMutex, since events are removed during the walk.
    for (auto position = queue.begin(); position != queue.end();) {
        const EventPtr event = *position;
        const int answer = predicate.matchAndProcess(event);
        if (answer == Taken || answer == TakenCountReached) {
            // Advanced before the removal, which invalidates the iterator of the removed element.
            ++position;
            removeEvent(event);
            if (answer == TakenCountReached) {
                return;
            }
        } else if (answer == MatchedKeep) {
            // The event stays queued and the walk ends, so a new notifier is told once about the
            // events already waiting, however many match.
            return;
        } else {
            ++position;
        }
    }
}

std::vector<QueueCore::EventPtr> QueueCore::takeSamples(std::size_t maxCount) {
    checkOpen();
    // A count of 0 asks for everything that is queued.
    const std::size_t limit = maxCount == 0 ? SIZE_MAX : maxCount;
    std::lock_guard<std::mutex> lock(queueMutex);
    purge(nowMillis());
    const std::size_t wanted = std::min(limit, queue.size());
    std::vector<EventPtr> result;
    result.reserve(wanted);
    while (result.size() < wanted && !queue.empty()) {
        EventPtr event = queue.front();
        removeEvent(event);
        // Events without data are removed but not counted. With a count of 2 and a queue of one
        // such event followed by A and B, the first is discarded and A and B are returned.
        if (event->validData && event->entity != nullptr) {
            result.push_back(std::move(event));
        }
    }
    return result;
}

QueueCore::EventPtr QueueCore::takeInstance(const void* instance) {
    checkOpen();
    std::lock_guard<std::mutex> lock(queueMutex);
    purge(nowMillis());
    auto key = entities.clone(instance);
    const auto found = instanceQueues.find(key);
    key.reset();
    if (found == instanceQueues.end()) {
        return nullptr;
    }
    EventList& events = found->second->eventList;
    // Takes the oldest event that carries data and discards those without data ahead of it. The
    // result is null both for an unknown instance and for one whose events all lack data.
    while (!events.empty()) {
        EventPtr event = events.front();
        if (event->queuePosition) {
            queue.erase(*event->queuePosition);
            event->queuePosition.reset();
        }
        events.pop_front();
        event->instanceQueuePosition.reset();
        if (event->validData && event->entity != nullptr) {
            if (events.empty()) {
                // An instance left without events is forgotten, so its next live sample is classed
                // as new. `events` refers into the erased queue and must not be used after this.
                instanceQueues.erase(found);
            }
            return event;
        }
    }
    instanceQueues.erase(found);
    return nullptr;
}

bool QueueCore::takeInstanceInto(const void* instance, void* value) {
    checkOpen();
    // Copying from null serves as a test of the value's type. It comes before the take, so that a
    // value of the wrong type does not cost the queue an event.
    if (!entities.copy(value, nullptr)) {
        throw IllegalStateException("data type for instance or value is incorrect. Not a DDS supported type");
    }
    const EventPtr event = takeInstance(instance);
    if (!event) {
        return false;
    }
    entities.copy(value, event->entity);
    return true;
}

// Refuses a subscription filter that could match an event a synchronous subscription's filter
// matches, and a filter that matches every event while anything is registered. The filters of
// the asynchronous subscriptions are not compared.
void QueueCore::filterCheck(const EventFilter& filter) {
    // Called with queueMutex held, so that the answer still holds when the caller registers its
    // filter. The first registration is accepted whatever its filter.
    if (syncSubscriptions.empty() && predicates.empty()) {
        return;
    }
    if (filter.acceptsEvery()) {
        throw std::runtime_error("filter intersection");
    }
    for (const auto& entry : syncSubscriptions) {
        if (filter.intersects(entry.second.filter)) {
            throw std::runtime_error("filter intersection");
        }
    }
}

std::unique_ptr<Subscription> QueueCore::addSyncSubscription(EventFilter filter,
                                                             std::shared_ptr<CallbackTarget> target) {
    checkOpen();
    filter.check();
    std::lock_guard<std::mutex> lock(queueMutex);
    filterCheck(filter);
    // Throws unless a shared pointer owns the engine, and does so before anything is registered.
    auto self = engine.shared_from_this();
    std::string id = util::newUUID();
    syncSubscriptions.emplace(id, SyncSubscription{std::move(filter), std::move(target)});
    return std::make_unique<QueuedSubscription>(std::move(id), std::move(self), &QueueEngine::removeSyncSubscription);
}

// Registration and replay of the queued events under the lock; the callbacks of the replayed
// events run after it is released.
std::unique_ptr<Subscription>
QueueCore::addAsyncSubscription(std::shared_ptr<DataEventPredicateAsyncSubscription> predicate) {
    checkOpen();
    predicate->filter.check();
    std::unique_ptr<Subscription> handle;
    try {
        std::lock_guard<std::mutex> lock(queueMutex);
        std::string key = util::newUUID();
        filterCheck(predicate->filter);
        auto self = engine.shared_from_this();
        purge(nowMillis());
        // Replay and registration share one hold of the lock. An event arriving meanwhile waits
        // for it and is then offered to the registered predicate, so none is missed or delivered
        // twice between the two steps.
        internalReadQueue(*predicate);
        predicates[key] = predicate;
        handle = std::make_unique<QueuedSubscription>(std::move(key), std::move(self),
                                                      &QueueEngine::removeAsyncSubscription);
    } catch (...) {
        // A listener may already have taken events in the replay, and this hands them back. It has
        // to stand outside the locked block, because returnToQueue locks queueMutex itself.
        predicate->closeDelivery();
        throw;
    }
    // Callbacks for replayed events can run here before the caller has received its handle.
    predicate->runCallbacks();
    return handle;
}

void QueueCore::removeSyncSubscription(const std::string& id) {
    std::lock_guard<std::mutex> lock(queueMutex);
    const auto found = syncSubscriptions.find(id);
    if (found != syncSubscriptions.end()) {
        // The target is shared and may outlive its entry, so the flag tells whoever still holds it
        // that the subscription has ended.
        found->second.target->open = false;
        syncSubscriptions.erase(found);
    }
}

void QueueCore::removeAsyncSubscription(const std::string& id) {
    std::shared_ptr<DataEventPredicate> predicate;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        const auto found = predicates.find(id);
        if (found != predicates.end()) {
            predicate = std::move(found->second);
            predicates.erase(found);
        }
    }
    if (auto* async = dynamic_cast<DataEventPredicateAsyncSubscription*>(predicate.get())) {
        // Called with queueMutex released: it may wait for a callback on another thread, which may
        // itself be reading from the queue, and it hands events back through returnToQueue.
        // Holding the lock here would deadlock both. For an unknown id the predicate is null and
        // nothing happens.
        async->closeDelivery();
    }
}

void QueueCore::returnToQueue(std::deque<EventPtr>& events) {
    std::lock_guard<std::mutex> lock(queueMutex);
    for (auto& event : events) {
        // Returned events go straight into the queues and are not offered to the registered
        // predicates again.
        requeue(event);
    }
}

CallbackTarget::CallbackTarget() = default;
CallbackTarget::~CallbackTarget() = default;

// The core only stores the reference here. No shared pointer owns the engine during its
// construction, so shared_from_this has to wait for later operations.
QueueEngine::QueueEngine(const EntityTable& entities, const std::vector<std::shared_ptr<qos::QoS>>& qosList)
    : m_core(std::make_unique<QueueCore>(*this, entities, qosList)) {}

// Defined here because deleting the core through its unique_ptr needs the complete type.
QueueEngine::~QueueEngine() = default;

// Ends the waits and refuses later reads and subscriptions, but leaves queued events and
// registrations in place.
void QueueEngine::close() { m_core->closing.close(); }

bool QueueEngine::isClosed() const { return m_core->closing.closed(); }

void QueueEngine::checkOpen() { m_core->checkOpen(); }

void QueueEngine::newData(Arrival arrival, long now) { m_core->newData(std::move(arrival), now); }

void QueueEngine::newData(std::vector<Arrival>& arrivals, long now) { m_core->newData(arrivals, now); }

void QueueEngine::removeSyncSubscription(const std::string& id) { m_core->removeSyncSubscription(id); }

void QueueEngine::removeAsyncSubscription(const std::string& id) { m_core->removeAsyncSubscription(id); }

std::vector<QueueEngine::EventPtr> QueueEngine::takeSamples(std::size_t maxCount) {
    return m_core->takeSamples(maxCount);
}

QueueEngine::EventPtr QueueEngine::takeInstance(const void* instance) { return m_core->takeInstance(instance); }

bool QueueEngine::takeInstanceInto(const void* instance, void* value) {
    return m_core->takeInstanceInto(instance, value);
}

std::size_t QueueEngine::takeEvents(const EventFilter& filter, std::vector<EventPtr>& taken, std::size_t maxCount,
                                    const std::chrono::milliseconds& timeout) {
    return m_core->takeEvents(filter, taken, maxCount, timeout);
}

std::unique_ptr<Subscription> QueueEngine::addSyncSubscription(EventFilter filter,
                                                               std::shared_ptr<CallbackTarget> target) {
    return m_core->addSyncSubscription(std::move(filter), std::move(target));
}

std::size_t QueueEngine::runPoll(std::size_t maxCount, const std::chrono::milliseconds& timeout) {
    return m_core->runPoll(maxCount, timeout);
}

std::unique_ptr<Subscription> QueueEngine::addAsyncSubscription(EventFilter filter,
                                                                std::shared_ptr<CallbackTarget> target, bool consumes) {
    // The predicate holds a plain reference to the core and returns undelivered events through it,
    // so the core has to outlive its use.
    return m_core->addAsyncSubscription(std::make_shared<DataEventPredicateAsyncSubscription>(
        std::move(filter), std::move(target), *m_core, consumes));
}

} // namespace dov::kiv::ps::queue::detail
