#include "DataEventPredicate.hpp"
#include "QueueCore.hpp"

#include <kiv/ps/FilterIntersection.hpp>
#include <kiv/ps/queue/detail/EventFilter.hpp>

#include <dov/kiv/util/DeliveryRun.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <utility>

namespace dov::kiv::ps::queue::detail {

EventFilter::EventFilter() = default;

EventFilter::EventFilter(std::shared_ptr<const void> instance, const EntityTable& entities, InstanceState state,
                         std::set<InstanceEvent> events)
    : instance(std::move(instance)), entities(&entities), state(state), events(std::move(events)) {}

EventFilter::EventFilter(const EventFilter& other) = default;
EventFilter::EventFilter(EventFilter&& other) noexcept = default;
EventFilter& EventFilter::operator=(const EventFilter& other) = default;
EventFilter& EventFilter::operator=(EventFilter&& other) noexcept = default;
EventFilter::~EventFilter() = default;

bool EventFilter::accepts(const QueuedEvent& event) const {
    if (instance && !entities->keyEquals(instance.get(), event.entity)) {
        return false;
    }
    if (state != InstanceState::ANY && event.currentState() != state) {
        return false;
    }
    return events.empty() || events.count(event.instanceEvent) != 0;
}

bool EventFilter::intersects(const EventFilter& other) const {
    const bool instances = !instance || !other.instance || entities->keyEquals(instance.get(), other.instance.get());
    return dov::kiv::ps::detail::filtersIntersect(instances, state, events, other.state, other.events);
}

bool EventFilter::acceptsEvery() const { return !instance && state == InstanceState::ANY && events.size() == 3; }

void EventFilter::check() const {
    if (instance) {
        entities->check(instance.get());
    }
}

DataEventPredicate::DataEventPredicate() = default;
DataEventPredicate::~DataEventPredicate() = default;
void DataEventPredicate::runCallbacks() {}

DataEventPredicateAsyncSubscription::DataEventPredicateAsyncSubscription(EventFilter filter,
                                                                         std::shared_ptr<CallbackTarget> target,
                                                                         QueueCore& engine, bool consumes)
    : filter(std::move(filter)), target(std::move(target)), engine(engine), consumes(consumes) {}

DataEventPredicateAsyncSubscription::~DataEventPredicateAsyncSubscription() = default;

int DataEventPredicateAsyncSubscription::matchAndProcess(const std::shared_ptr<QueuedEvent>& event) {
    if (!take(event)) {
        return NoMatch;
    }
    return consumes ? Taken : MatchedKeep;
}

void DataEventPredicateAsyncSubscription::runCallbacks() {
    std::unique_lock<std::mutex> lock(deliveryMutex);
    if (draining) {
        return;
    }
    draining = true;
    drainingThread = std::this_thread::get_id();
    // The events this drain finds, and those that join meanwhile, are one run: the callback's
    // binding may keep what it takes for a call until the last one. In between only
    // deliveryMutex is taken, which nobody holds while waiting for anything; the run ends once
    // it is released. A close of the subscription or of its subscriber, from a callback of the
    // run too, ends it before the next delivery.
    std::optional<util::DeliveryRun> run;
    run.emplace();
    while (!pending.empty() && !closed && !engine.closing.closed()) {
        std::shared_ptr<QueuedEvent> event = std::move(pending.front());
        pending.pop_front();
        lock.unlock();
        // What the application's callback throws is reported on the error stream and goes no
        // further.
        try {
            target->deliver(*event);
        } catch (const std::exception& e) {
            std::cerr << (consumes ? "Exception occured in listener: " : "Exception occurred in notifier: ")
                      << e.what() << std::endl;
        } catch (...) {
            std::cerr << (consumes ? "Exception occurred in listener \n" : "Exception occurred in notifier \n");
        }
        event.reset();
        lock.lock();
    }
    // Left only by a close.
    std::deque<std::shared_ptr<QueuedEvent>> undelivered;
    undelivered.swap(pending);
    draining = false;
    drained.notify_all();
    lock.unlock();
    run.reset();
    handBack(undelivered);
}

void DataEventPredicateAsyncSubscription::closeDelivery() {
    std::unique_lock<std::mutex> lock(deliveryMutex);
    closed = true;
    if (draining && drainingThread != std::this_thread::get_id()) {
        drained.wait(lock, [this] { return !draining; });
    }
    std::deque<std::shared_ptr<QueuedEvent>> undelivered;
    undelivered.swap(pending);
    lock.unlock();
    handBack(undelivered);
}

bool DataEventPredicateAsyncSubscription::take(const std::shared_ptr<QueuedEvent>& event) {
    if (!filter.accepts(*event)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(deliveryMutex);
    pending.push_back(event);
    return true;
}

// A listener's events were consumed for it alone: they go back to the queue rather than being
// lost. A notifier's stayed queued; only the notification is dropped.
void DataEventPredicateAsyncSubscription::handBack(std::deque<std::shared_ptr<QueuedEvent>>& undelivered) {
    if (consumes && !undelivered.empty()) {
        engine.returnToQueue(undelivered);
    }
}

} // namespace dov::kiv::ps::queue::detail
